/*
 * modem.c - the Hayes modem on the FTDI function's UART, for dialers to
 * talk to, and the far end's calls for the test to make.
 *
 * Command mode: a line from "AT" to CR, echoed while E1, answered OK or
 * ERROR: Z and &F (E1, &D2, S0=0), E0/E1, &D0/&D1/&D2, Sn=v and Sn?, D
 * (CONNECT after the dial delay; any byte meanwhile aborts it), A, H, O;
 * Q, V, X, L, M, &C and I are taken and ignored.  DCD is on while a call
 * is up.  Online, what the host writes goes to the data log, until +++
 * between two half-second silences returns to command mode, the call up.
 * DTR falling hangs up with &D2, goes to command mode with &D1.  With S0
 * set, the modem answers at that ring, while DTR is high.
 *
 * The test's commands (linectl's FIFO): "ring", "hangup" (the far end
 * hangs up: NO CARRIER), "send TEXT" (a line from the far end),
 * "records N" (N more numbered lines of 32 bytes, while online),
 * "dialdelay MS".
 */
#define _GNU_SOURCE
#include "linectl.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define GUARD_MS 500
// Rings further apart than this are another call.
#define RING_GAP_MS 8000

enum state { IDLE, DIALING, ONLINE, ONLINE_COMMAND };

static enum state state;
static int echo = 1, dtrMode = 2, dtr;
static int sreg[32];
static long dialDelay = 300;
static char cmd[128];
static size_t cmdLen;
static int dataFd = -1;
static int rings;
static long long lastRing = -1, connectAt = -1, escapeAt = -1;
static long long lastRx = -1;
static int pluses;

static void reset(void)
{
    echo = 1;
    dtrMode = 2;
    memset(sreg, 0, sizeof sreg);
}

static void result(const char* text)
{
    char buf[64];

    snprintf(buf, sizeof buf, "\r\n%s\r\n", text);
    ftdiSendText(buf);
}

static void hangUp(const char* why)
{
    if (state == IDLE)
        return;
    logEvent("hangup %s", why);
    state = IDLE;
    connectAt = escapeAt = -1;
    ftdiDcdLocked(0);
}

static void startCall(const char* how)
{
    logEvent("%s", how);
    state = DIALING;
    connectAt = nowMs() + dialDelay;
}

// Runs the commands after "AT"; returns 0 for ERROR.
static int run(const char* p)
{
    while (*p) {
        char c = (char)toupper((unsigned char)*p++);
        char* end;
        long n;

        switch (c) {
        case ' ':
            break;
        case 'Z':
            reset();
            break;
        case 'E':
            echo = *p == '1';
            if (*p == '0' || *p == '1')
                p++;
            break;
        case 'Q':
        case 'V':
        case 'X':
        case 'L':
        case 'M':
        case 'I':
            while (isdigit((unsigned char)*p))
                p++;
            break;
        case '&':
            c = (char)toupper((unsigned char)*p++);
            if (c == 'D' && *p >= '0' && *p <= '2')
                dtrMode = *p++ - '0';
            else if (c == 'F')
                reset();
            else if (c == 'C' && (*p == '0' || *p == '1'))
                p++;
            else
                return 0;
            break;
        case 'S':
            n = strtol(p, &end, 10);
            if (end == p || n < 0 || n >= (long)(sizeof sreg / sizeof *sreg))
                return 0;
            p = end;
            if (*p == '=') {
                sreg[n] = (int)strtol(p + 1, &end, 10);
                p = end;
            } else if (*p == '?') {
                char v[8];
                snprintf(v, sizeof v, "%03d", sreg[n]);
                result(v);
                p++;
            } else
                return 0;
            break;
        case 'D':
            if (state != IDLE)
                return 0;
            startCall("dial");
            return -1;
        case 'A':
            if (state != IDLE)
                return 0;
            startCall("answer");
            return -1;
        case 'H':
            if (*p == '0')
                p++;
            hangUp("ath");
            break;
        case 'O':
            if (*p == '0')
                p++;
            if (state != ONLINE_COMMAND)
                return 0;
            state = ONLINE;
            result("CONNECT");
            return -1;
        default:
            return 0;
        }
    }
    return 1;
}

static void commandLine(void)
{
    cmd[cmdLen] = '\0';
    cmdLen = 0;
    // What comes before the attention is not for the modem.
    char* at = strcasestr(cmd, "AT");
    if (at == NULL)
        return;
    logEvent("command %s", at);
    int r = run(at + 2);
    if (r > 0)
        result("OK");
    else if (r == 0)
        result("ERROR");
}

static void commandByte(unsigned char c)
{
    if (echo)
        ftdiSend(&c, 1);
    if (c == '\r')
        commandLine();
    else if (c == 8 || c == 127) {
        if (cmdLen > 0)
            cmdLen--;
    } else if (c != '\n' && cmdLen < sizeof cmd - 1)
        cmd[cmdLen++] = (char)c;
}

void modemReceive(const unsigned char* data, size_t len)
{
    long long now = nowMs();

    for (size_t i = 0; i < len; i++) {
        unsigned char c = data[i];
        switch (state) {
        case IDLE:
        case ONLINE_COMMAND:
            commandByte(c);
            break;
        case DIALING:
            // A key pressed while dialing stops the call.
            hangUp("abort");
            result("NO CARRIER");
            break;
        case ONLINE:
            if (dataFd != -1 && write(dataFd, &c, 1) != 1)
                die("data log: %s", strerror(errno));
            if (c == '+' &&
                (pluses > 0 || lastRx < 0 || now - lastRx >= GUARD_MS)) {
                if (++pluses == 3) {
                    escapeAt = now + GUARD_MS;
                } else
                    escapeAt = -1;
            } else {
                pluses = 0;
                escapeAt = -1;
            }
            break;
        }
    }
    lastRx = now;
}

void modemDtr(int on)
{
    int was = dtr;

    dtr = on;
    if (!was || on || state == IDLE)
        return;
    if (dtrMode == 2) {
        hangUp("dtr");
        result("NO CARRIER");
    } else if (dtrMode == 1 && state == ONLINE) {
        state = ONLINE_COMMAND;
        result("OK");
    }
}

void modemLinkDown(void)
{
    dtr = 0;
    hangUp("unplug");
}

static void ring(void)
{
    long long now = nowMs();

    if (state != IDLE) {
        logEvent("ring: busy");
        return;
    }
    if (lastRing < 0 || now - lastRing > RING_GAP_MS)
        rings = 0;
    lastRing = now;
    logEvent("ring %d dtr=%d", ++rings, dtr);
    result("RING");
    if (sreg[0] > 0 && rings >= sreg[0] && dtr)
        startCall("answer");
}

// Numbered from 1 on, from one call to the next.
static void records(long n)
{
    static long sent;
    char buf[64];

    if (state != ONLINE)
        return;
    for (long i = 0; i < n; i++) {
        // 32 bytes a line.
        snprintf(buf, sizeof buf, "record %06ld abcdefghijklmnop\r\n", ++sent);
        ftdiSend(buf, strlen(buf));
    }
    logEvent("records %ld", n);
}

int modemCommand(const char* line)
{
    long n;
    int known = 1;

    ftdiLock();
    if (strcmp(line, "ring") == 0)
        ring();
    else if (strcmp(line, "hangup") == 0) {
        if (state != IDLE) {
            hangUp("far");
            result("NO CARRIER");
        }
    } else if (strncmp(line, "send ", 5) == 0) {
        char buf[300];
        snprintf(buf, sizeof buf, "%s\r\n", line + 5);
        ftdiSendText(buf);
    } else if (sscanf(line, "records %ld", &n) == 1 && n >= 0)
        records(n);
    else if (sscanf(line, "dialdelay %ld", &n) == 1 && n >= 0)
        dialDelay = n;
    else
        known = 0;
    ftdiUnlock();
    return known;
}

void modemTick(void)
{
    long long now = nowMs();

    if (connectAt >= 0 && now >= connectAt) {
        connectAt = -1;
        state = ONLINE;
        pluses = 0;
        lastRx = now;
        logEvent("connect");
        ftdiDcdLocked(1);
        result("CONNECT");
    }
    if (escapeAt >= 0 && now >= escapeAt) {
        escapeAt = -1;
        pluses = 0;
        logEvent("escape");
        state = ONLINE_COMMAND;
        result("OK");
    }
}

void modemStart(const char* dataLog)
{
    reset();
    if (dataLog != NULL &&
        (dataFd = open(dataLog, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                       0644)) == -1)
        die("%s: %s", dataLog, strerror(errno));
}
