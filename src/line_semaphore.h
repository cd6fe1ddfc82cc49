// line_semaphore.h - publish the line state on a named event semaphore:
// posted while the line is free, reset while it is occupied.
#ifndef LINE_SEMAPHORE_H
#define LINE_SEMAPHORE_H

#include <doscalls.h>

inline constexpr const char* LINE_SEM_NAME = "\\sem32\\dcd_tracker";

// Creates the semaphore reset; on failure hevLine stays as it was.
void createLineSem(HEV& hevLine);

// Both return NO_ERROR or the failing call's code; the already-reset,
// already-posted and too-many-posts results are not failures.
APIRET publishOccupied(HEV hevLine);
APIRET publishFree(HEV hevLine);

void closeLineSem(HEV hevLine);

#endif
