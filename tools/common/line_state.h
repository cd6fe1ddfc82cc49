// line_state.h - a semaphore's state as the line's, for the tools that
// show or publish it.
#ifndef TOOLS_LINE_STATE_H
#define TOOLS_LINE_STATE_H

#include <doscalls.h>
#include <lxevsem.h>

// "free" (posted), "occupied" (reset) or "unknown": its owner has ended,
// so the state it left says nothing, or a new owner has not reported yet.
inline const char* lineState(const LXSEMSTATE& st)
{
    if (!st.fOwnerLives || !st.fReported)
        return "unknown";
    return st.ulPostCt != 0 ? "free" : "occupied";
}

// What came and went between two looks at a live owner's reports, to be
// shown before the state now: "unknown" for a restart of the owner that
// we did not see, "free" between two resets and "occupied" between two
// posts, when the owner posted meanwhile; null when nothing did.
inline const char* missedSpell(const LXSEMSTATE& seen, const LXSEMSTATE& now)
{
    if (!seen.fOwnerLives || !now.fOwnerLives || !seen.fReported ||
        !now.fReported)
        return nullptr;
    if (seen.ulOwners != now.ulOwners)
        return "unknown";
    if (seen.ulPosts == now.ulPosts ||
        (seen.ulPostCt != 0) != (now.ulPostCt != 0))
        return nullptr;
    return now.ulPostCt != 0 ? "occupied" : "free";
}

#endif
