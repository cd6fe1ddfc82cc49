// line_state.h - a semaphore's state as the line's, for the tools that
// show or publish it.
#ifndef TOOLS_LINE_STATE_H
#define TOOLS_LINE_STATE_H

#include <doscalls.h>
#include <lxevsem.h>

// "free" (posted), "occupied" (reset) or "unknown" (its owner has ended,
// so the state it left says nothing).
inline const char* lineState(const LXSEMSTATE& st)
{
    if (!st.fOwnerLives)
        return "unknown";
    return st.ulPostCt != 0 ? "free" : "occupied";
}

// The spell that came and went between two looks at a live owner's
// semaphore: "free" between two resets, "occupied" between two posts
// (a post that found it reset came meanwhile); null when none did.
inline const char* missedSpell(const LXSEMSTATE& seen, const LXSEMSTATE& now)
{
    if (!seen.fOwnerLives || !now.fOwnerLives || seen.ulPosts == now.ulPosts ||
        (seen.ulPostCt != 0) != (now.ulPostCt != 0))
        return nullptr;
    return now.ulPostCt != 0 ? "occupied" : "free";
}

#endif
