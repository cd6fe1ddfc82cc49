/*
 * sim_log.h - the call log of the simulated platform.
 *
 * One line per call, written at once with write(2) so that nothing is lost
 * however the process ends.  Every line starts with the virtual time.
 */
#ifndef SIM_LOG_H
#define SIM_LOG_H

#include <cstddef>
#include <cstdint>
#include <string>

// Bytes as a quoted C-like literal: \r \n \" \\ and \xNN for the rest of
// what is not printable ASCII.
std::string simQuote(const char* p, size_t n);
std::string simQuote(const std::string& s);

// A number as the log writes it: decimal, no sign or padding.
std::string simNum(uint64_t v);

void simLog(const std::string& line);

// A fault of the simulation itself, not of the program: say so, end hard.
[[noreturn]] void simFatal(const std::string& why);

#endif
