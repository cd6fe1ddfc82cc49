// mqtt_lines.h - the lines of many bridges for mqtt_bench: semaphores
// owned by processes of their own (a process holds 64 handles at most),
// forked before the benchmark has any thread, changing each on a
// schedule that spreads the lines evenly over each period.
#ifndef BENCH_MQTT_LINES_H
#define BENCH_MQTT_LINES_H

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

class ManyLines {
public:
    ManyLines() = default;
    ~ManyLines();
    ManyLines(const ManyLines&) = delete;
    ManyLines& operator=(const ManyLines&) = delete;

    // Forks the owners of count semaphores, NAME(i), reset, each to make
    // changes changes; false when one could not create its semaphores.
    bool start(int count, int changes);
    std::string name(int line) const;

    // Line i changes (a post, then a reset, and so on) at startNs +
    // i * periodNs / count + k * periodNs, for k from 0.
    void go(int64_t startNs, int64_t periodNs);
    // Until every change is made; false after ms.
    bool awaitDone(int ms);
    // When the k-th change of line i was made (monoNs).
    int64_t madeAt(int line, int k) const;
    // The owners end, and their semaphores with them.
    void stop();

private:
    struct Shared;
    void own(int first, int last);

    Shared* shared_ = nullptr;
    pid_t parent_ = 0;
    size_t size_ = 0;
    int count_ = 0;
    int changes_ = 0;
    std::vector<pid_t> owners_;
};

#endif
