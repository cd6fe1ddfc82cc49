// sem_step.h - the steps between which another process may act, named so
// that a test can stretch the gap and show that nothing falls into it.
#ifndef DOSCALLS_SEM_STEP_H
#define DOSCALLS_SEM_STEP_H

enum class SemStep {
    TAKEOVER_LOCK, // a taker's new state is set, its owner lock not yet
    OWNER_PROBE,   // a waiter has read the word, not yet asked for the owner
};

// Null but in tests.
extern void (*semStepHook)(SemStep);

inline void semStep(SemStep step)
{
    if (semStepHook != nullptr)
        semStepHook(step);
}

#endif
