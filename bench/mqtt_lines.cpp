#include "mqtt_lines.h"

#include "bench_support.h"
#include "doscalls.h"

#include <atomic>
#include <cstdio>
#include <ctime>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int PER_OWNER = 50;

void sleepUntil(int64_t ns)
{
    timespec t = {time_t(ns / 1000000000), long(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) != 0) {
    }
}

} // namespace

struct ManyLines::Shared {
    uint32_t ready;  // owners with their semaphores
    uint32_t failed; // owners without
    uint32_t go;
    uint32_t done;
    uint32_t end;
    int64_t startNs;
    int64_t periodNs;
    // Then the times of the changes, [line][change].
    int64_t* at() { return reinterpret_cast<int64_t*>(this + 1); }
};

ManyLines::~ManyLines()
{
    stop();
}

std::string ManyLines::name(int line) const
{
    return "\\SEM32\\bench.mqtt." + std::to_string(parent_) + ".line." +
           std::to_string(line);
}

bool ManyLines::start(int count, int changes)
{
    count_ = count;
    changes_ = changes;
    size_ = sizeof(Shared) + sizeof(int64_t) * size_t(count) * size_t(changes);
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return false;
    shared_ = new (p) Shared{};
    parent_ = getpid();
    for (int first = 0; first < count; first += PER_OWNER) {
        int last = std::min(count, first + PER_OWNER);
        pid_t pid = fork();
        if (pid < 0)
            return false;
        if (pid == 0)
            own(first, last);
        owners_.push_back(pid);
    }
    std::atomic_ref<uint32_t> ready(shared_->ready), failed(shared_->failed);
    while (ready.load() < owners_.size())
        if (!bench::awaitChangeFor(&shared_->ready, ready.load(), 5000))
            return false;
    return failed.load() == 0;
}

void ManyLines::own(int first, int last)
{
    std::vector<HEV> hevs;
    // _exit, not exit, in a child of the benchmark: the names go with
    // their handles.
    auto leave = [&hevs](int status) {
        for (HEV h : hevs)
            DosCloseEventSem(h);
        _exit(status);
    };
    for (int i = first; i < last; i++) {
        std::string n = name(i);
        HEV h = 0;
        if (DosCreateEventSem(n.c_str(), &h, 0, FALSE) != NO_ERROR) {
            bench::bump(&shared_->failed);
            bench::bump(&shared_->ready);
            leave(1);
        }
        (void)DosResetEventSem(h, nullptr); // reported: occupied, not unknown
        hevs.push_back(h);
    }
    bench::bump(&shared_->ready);
    bench::awaitChange(&shared_->go, 0);
    int64_t period = shared_->periodNs;
    for (int k = 0; k < changes_; k++) {
        for (int i = first; i < last; i++) {
            sleepUntil(shared_->startNs + i * period / count_ + k * period);
            int64_t* at =
                &shared_->at()[size_t(i) * size_t(changes_) + size_t(k)];
            *at = bench::monoNs();
            ULONG n;
            APIRET rc = k % 2 == 0
                            ? DosPostEventSem(hevs[size_t(i - first)])
                            : DosResetEventSem(hevs[size_t(i - first)], &n);
            if (rc != NO_ERROR)
                *at = -1;
        }
    }
    bench::bump(&shared_->done);
    bench::awaitChange(&shared_->end, 0);
    leave(0);
}

void ManyLines::go(int64_t startNs, int64_t periodNs)
{
    shared_->startNs = startNs;
    shared_->periodNs = periodNs;
    bench::bump(&shared_->go);
}

bool ManyLines::awaitDone(int ms)
{
    std::atomic_ref<uint32_t> done(shared_->done);
    int64_t end = bench::monoNs() + int64_t(ms) * 1000000;
    while (done.load() < owners_.size()) {
        int64_t left = (end - bench::monoNs()) / 1000000;
        if (left <= 0 ||
            !bench::awaitChangeFor(&shared_->done, done.load(), int(left)))
            return done.load() >= owners_.size();
    }
    return true;
}

int64_t ManyLines::madeAt(int line, int k) const
{
    return shared_->at()[size_t(line) * size_t(changes_) + size_t(k)];
}

void ManyLines::stop()
{
    if (shared_ == nullptr)
        return;
    bench::bump(&shared_->end);
    for (pid_t pid : owners_) {
        int status;
        if (waitpid(pid, &status, 0) != pid)
            kill(pid, SIGKILL);
    }
    owners_.clear();
    munmap(shared_, size_);
    shared_ = nullptr;
}
