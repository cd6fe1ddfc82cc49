#include "support/shm_name.h"

#include <atomic>
#include <cctype>
#include <filesystem>
#include <stdexcept>

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

namespace support {

namespace {

// Characters the layer keeps as they are in the object's name.
bool plain(const std::string& s)
{
    for (char c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        if (!std::islower(u) && !std::isdigit(u) && c != '.' && c != '_' &&
            c != '-')
            return false;
    }
    return true;
}

std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

ShmName::ShmName(const std::string& what)
{
    static std::atomic<int> serial;
    if (!plain(what))
        throw std::invalid_argument("ShmName: " + what);
    std::string rest = lower(program_invocation_short_name) + "." +
                       std::to_string(getpid()) + "." + what + "." +
                       std::to_string(serial++);
    name_ = "\\SEM32\\" + rest;
    object_ = "/dev/shm/sem32." + rest;
}

ShmName::~ShmName()
{
    // Mostly gone already, with its last holder; a directory is a test's
    // squatter.
    std::error_code ignored;
    std::filesystem::remove_all(object_, ignored);
}

bool ShmName::objectExists() const
{
    struct stat st;
    return lstat(object_.c_str(), &st) == 0;
}

} // namespace support
