// shm_name.h - a semaphore name of this process's own, whose object in
// /dev/shm goes with the scope, whatever the test left behind.
#ifndef SUPPORT_SHM_NAME_H
#define SUPPORT_SHM_NAME_H

#include <string>

namespace support {

class ShmName {
public:
    // "\SEM32\<program>.<pid>.<what>.<serial>"; what is lower case
    // letters, digits, '.', '_' or '-' (std::invalid_argument otherwise).
    explicit ShmName(const std::string& what);
    // Unlinks the object, if there is one.
    ~ShmName();
    ShmName(const ShmName&) = delete;
    ShmName& operator=(const ShmName&) = delete;

    const std::string& name() const { return name_; }
    const char* c_str() const { return name_.c_str(); }
    // "/dev/shm/sem32.<the rest of the name, lower case>".
    const std::string& object() const { return object_; }
    bool objectExists() const;

private:
    std::string name_;
    std::string object_;
};

} // namespace support

#endif
