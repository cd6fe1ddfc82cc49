/*
 * ftdi_gadget.c - an FTDI FT232BM serial converter, as far as the host's
 * ftdi_sio goes with one, with a Hayes modem (modem.c) on its UART.
 *
 * The function is served on FunctionFS: one vendor interface with a bulk
 * endpoint each way, and every control request of the driver, which are
 * addressed to the device, on ep0.  The device descriptor (0403:6001,
 * bcdDevice 0x0400) is the gadget's, in configfs.  ftdi_sio asks for the
 * modem status with a control request on each TIOCMGET and gives up after
 * 5 s; a wedged function reads the requests and answers none of them.
 *
 * Every request that sets the UART (modem control lines, speed, data
 * format, flow control, purges) is logged, decoded.  The bulk-out
 * endpoint carries what the host writes, to the modem; the bulk-in one
 * packets of at most 64 bytes, each the modem status and line status
 * bytes, then data.  The host reads bulk-in only while its port is open:
 * until then a packet waits, as in the chip's buffer.  A status change or
 * a purge makes the one being written stale, so its writer thread is
 * interrupted (a signal: FunctionFS then takes the request back) and
 * writes the new one.  One lock keeps the function and the modem.
 */
#define _GNU_SOURCE
#include "linectl.h"

#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/usb/functionfs.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define FTDI_SIO_RESET 0x00
#define FTDI_SIO_MODEM_CTRL 0x01
#define FTDI_SIO_SET_FLOW_CTRL 0x02
#define FTDI_SIO_SET_BAUD_RATE 0x03
#define FTDI_SIO_SET_DATA 0x04
#define FTDI_GET_MODEM_STATUS 0x05
#define FTDI_GET_LATENCY_TIMER 0x0a
#define FTDI_CTS 0x10
#define FTDI_DSR 0x20
#define FTDI_RLSD 0x80 // DCD
#define FTDI_THRE_TEMT 0x60
#define FTDI_PACKET 64

// Constants in the bus's byte order, usable in an initializer.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define LE16(x) (x)
#define LE32(x) (x)
#else
#define LE16(x) __builtin_bswap16(x)
#define LE32(x) __builtin_bswap32(x)
#endif

// Well past the 5 s the host waits for an answer.
#define HOST_GAVE_UP_MS 10000

static const struct {
    struct usb_functionfs_descs_head_v2 head;
    __le32 fsCount;
    __le32 hsCount;
    struct {
        struct usb_interface_descriptor intf;
        struct usb_endpoint_descriptor_no_audio in;
        struct usb_endpoint_descriptor_no_audio out;
    } __attribute__((packed)) fs, hs;
} __attribute__((packed)) descriptors = {
    .head =
        {
            .magic = LE32(FUNCTIONFS_DESCRIPTORS_MAGIC_V2),
            .length = LE32(sizeof descriptors),
            .flags = LE32(FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC |
                          FUNCTIONFS_ALL_CTRL_RECIP),
        },
    .fsCount = LE32(3),
    .hsCount = LE32(3),
#define FUNCTION(size)                                                         \
    {                                                                          \
        .intf = {.bLength = USB_DT_INTERFACE_SIZE,                             \
                 .bDescriptorType = USB_DT_INTERFACE,                          \
                 .bNumEndpoints = 2,                                           \
                 .bInterfaceClass = USB_CLASS_VENDOR_SPEC,                     \
                 .bInterfaceSubClass = 0xff,                                   \
                 .bInterfaceProtocol = 0xff},                                  \
        .in = {.bLength = USB_DT_ENDPOINT_SIZE,                                \
               .bDescriptorType = USB_DT_ENDPOINT,                             \
               .bEndpointAddress = 1 | USB_DIR_IN,                             \
               .bmAttributes = USB_ENDPOINT_XFER_BULK,                         \
               .wMaxPacketSize = LE16(size)},                                  \
        .out = {.bLength = USB_DT_ENDPOINT_SIZE,                               \
                .bDescriptorType = USB_DT_ENDPOINT,                            \
                .bEndpointAddress = 2 | USB_DIR_OUT,                           \
                .bmAttributes = USB_ENDPOINT_XFER_BULK,                        \
                .wMaxPacketSize = LE16(size)},                                 \
    }
    .fs = FUNCTION(64),
    .hs = FUNCTION(512),
#undef FUNCTION
};

static const struct usb_functionfs_strings_head strings = {
    .magic = LE32(FUNCTIONFS_STRINGS_MAGIC),
    .length = LE32(sizeof strings),
};

static char epDir[PATH_MAX];
static int ep0 = -1;
static int wedged;
static long long quietUntil = -1; // a request is unanswered until then

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t outReady = PTHREAD_COND_INITIALIZER;
static pthread_t writer;
static int dcd;
static unsigned char out[8192]; // for the host, not yet read by it
static size_t outLen;
static unsigned purges;     // out was emptied this many times
static int lastStatus = -1; // the status byte the host last read
static int writing;         // the writer waits in write() for the host
static int stale;           // and what it writes is no longer true

long long nowMs(void)
{
    struct timespec t;

    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

void ftdiLock(void)
{
    pthread_mutex_lock(&lock);
}

void ftdiUnlock(void)
{
    pthread_mutex_unlock(&lock);
}

static int openEp(const char* name, int flags)
{
    char path[PATH_MAX + 8];
    int fd;

    snprintf(path, sizeof path, "%s/%s", epDir, name);
    if ((fd = open(path, flags | O_CLOEXEC)) == -1)
        die("%s: %s", path, strerror(errno));
    return fd;
}

void ftdiStart(const char* dir)
{
    snprintf(epDir, sizeof epDir, "%s", dir);
    ep0 = openEp("ep0", O_RDWR);
    if (write(ep0, &descriptors, sizeof descriptors) != sizeof descriptors ||
        write(ep0, &strings, sizeof strings) != sizeof strings)
        die("%s/ep0: descriptors: %s", dir, strerror(errno));
}

static unsigned char statusByte(void)
{
    // Bit 0 is always set by the chip.
    return 0x01 | FTDI_CTS | FTDI_DSR | (dcd ? FTDI_RLSD : 0);
}

// What the writer has in hand is to be made again.
static void kickWriter(void)
{
    pthread_cond_signal(&outReady);
    if (writing) {
        stale = 1;
        pthread_kill(writer, SIGUSR1);
    }
}

void ftdiDcdLocked(int on)
{
    if (dcd == on)
        return;
    dcd = on;
    kickWriter();
}

void ftdiSetDcd(int on)
{
    ftdiLock();
    ftdiDcdLocked(on);
    ftdiUnlock();
}

void ftdiSend(const void* data, size_t len)
{
    if (len > sizeof out - outLen) {
        logEvent("overrun: %zu bytes lost", len - (sizeof out - outLen));
        len = sizeof out - outLen;
    }
    memcpy(out + outLen, data, len);
    outLen += len;
    pthread_cond_signal(&outReady);
}

void ftdiSendText(const char* text)
{
    logBytes("tx", text, strlen(text));
    ftdiSend(text, strlen(text));
}

static void purge(void)
{
    outLen = 0;
    purges++;
    lastStatus = -1;
    kickWriter();
}

static void* writeIn(void* arg)
{
    int fd = *(int*)arg;

    ftdiLock();
    for (;;) {
        while (outLen == 0 && lastStatus == statusByte())
            pthread_cond_wait(&outReady, &lock);
        unsigned char pkt[FTDI_PACKET];
        size_t n = outLen < sizeof pkt - 2 ? outLen : sizeof pkt - 2;
        pkt[0] = statusByte();
        pkt[1] = FTDI_THRE_TEMT;
        memcpy(pkt + 2, out, n);
        unsigned gen = purges;
        writing = 1;
        stale = 0;
        ftdiUnlock();
        ssize_t w = write(fd, pkt, n + 2);
        int err = errno;
        ftdiLock();
        writing = 0;
        if (w == (ssize_t)(n + 2)) {
            lastStatus = pkt[0];
            if (gen == purges) {
                outLen -= n;
                memmove(out, out + n, outLen);
            }
        } else if (w >= 0 || err != EINTR) {
            // The function disabled under the write: it is written again
            // once enabled.
            ftdiUnlock();
            usleep(20000);
            ftdiLock();
        }
    }
    return NULL;
}

static void* readOut(void* arg)
{
    int fd = *(int*)arg;
    unsigned char buf[512];

    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            usleep(20000);
            continue;
        }
        ftdiLock();
        logBytes("rx", buf, (size_t)n);
        modemReceive(buf, (size_t)n);
        ftdiUnlock();
    }
    return NULL;
}

// The modem's timers, and a writer that took its interruption for one
// that came before its write.
static void* tick(void* arg)
{
    (void)arg;
    for (;;) {
        usleep(10000);
        ftdiLock();
        if (writing && stale)
            pthread_kill(writer, SIGUSR1);
        modemTick();
        ftdiUnlock();
    }
    return NULL;
}

static void interrupted(int sig)
{
    (void)sig;
}

void ftdiRun(const char* dataLog)
{
    static int in, outEp;
    struct sigaction sa;
    pthread_t reader, ticker;

    memset(&sa, 0, sizeof sa);
    sa.sa_handler = interrupted; // no SA_RESTART: the write returns EINTR
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGUSR1, &sa, NULL) == -1)
        die("sigaction: %s", strerror(errno));
    in = openEp("ep1", O_WRONLY);
    outEp = openEp("ep2", O_RDONLY);
    modemStart(dataLog);
    if (pthread_create(&writer, NULL, writeIn, &in) != 0 ||
        pthread_create(&reader, NULL, readOut, &outEp) != 0 ||
        pthread_create(&ticker, NULL, tick, NULL) != 0)
        die("pthread_create failed");
}

void ftdiWedge(void)
{
    wedged = 1;
}

int ftdiPollFd(int* timeout)
{
    if (quietUntil >= 0) {
        long long left = quietUntil - nowMs();
        if (left > 0) {
            if (*timeout < 0 || left < *timeout)
                *timeout = (int)left;
            return -1;
        }
        quietUntil = -1;
    }
    return ep0;
}

// The speed of a divisor of the 232BM's 3 MHz: 14 bits of integer, then
// eighths coded in 3 bits, whose top one is in the index.
static long baudOf(unsigned value, unsigned index)
{
    static const unsigned eighths[8] = {0, 4, 2, 1, 3, 5, 6, 7};
    unsigned v = value | (index & 1) << 16;
    unsigned whole = v & 0x3fff, frac = eighths[(v >> 14) & 7];

    if (v == 0)
        return 3000000;
    if (v == 1)
        return 2000000;
    return (long)((3000000ULL * 8 + (whole * 8 + frac) / 2) /
                  (whole * 8 + frac));
}

static void logData(unsigned v)
{
    static const char parity[] = "NOEMS";
    static const char* const stop[] = {"1", "1.5", "2"};

    if (v & 0x4000) {
        logEvent("break on");
        return;
    }
    unsigned p = (v >> 8) & 7, s = (v >> 11) & 7;
    logEvent("data %u%c%s", v & 0xff, p < 5 ? parity[p] : '?',
             s < 3 ? stop[s] : "?");
}

// A request that sets something, logged, with its effect on the modem.
static void setting(const struct usb_ctrlrequest* r)
{
    static int dtr, rts;
    unsigned v = le16toh(r->wValue), index = le16toh(r->wIndex);

    switch (r->bRequest) {
    case FTDI_SIO_RESET:
        logEvent("reset %u", v);
        // 0 resets the chip, 1 purges what is for the host.
        if (v <= 1)
            purge();
        break;
    case FTDI_SIO_MODEM_CTRL: {
        char text[32] = "ctrl";
        if (v & 0x100) {
            dtr = v & 1;
            strcat(text, dtr ? " dtr=1" : " dtr=0");
        }
        if (v & 0x200) {
            rts = (v >> 1) & 1;
            strcat(text, rts ? " rts=1" : " rts=0");
        }
        logEvent("%s", text);
        if (v & 0x100)
            modemDtr(dtr);
        break;
    }
    case FTDI_SIO_SET_FLOW_CTRL:
        switch (index >> 8) {
        case 0:
            logEvent("flow none");
            break;
        case 1:
            logEvent("flow rtscts");
            break;
        case 2:
            logEvent("flow dtrdsr");
            break;
        case 4:
            logEvent("flow xonxoff");
            break;
        default:
            logEvent("flow %#x", index >> 8);
        }
        break;
    case FTDI_SIO_SET_BAUD_RATE:
        logEvent("baud %ld", baudOf(v, index));
        break;
    case FTDI_SIO_SET_DATA:
        logData(v);
        break;
    }
}

static void answer(const struct usb_ctrlrequest* r)
{
    unsigned char buf[64] = {0};
    size_t len = le16toh(r->wLength);
    ssize_t n;

    if (len > sizeof buf)
        len = sizeof buf;
    if (wedged) {
        // Reading ep0 again would stall the request at once.
        logEvent("unanswered %02x %02x", r->bRequestType, r->bRequest);
        quietUntil = nowMs() + HOST_GAVE_UP_MS;
        return;
    }
    if (r->bRequestType & USB_DIR_IN) {
        if (r->bRequest == FTDI_GET_MODEM_STATUS) {
            ftdiLock();
            buf[0] = statusByte();
            ftdiUnlock();
            buf[1] = FTDI_THRE_TEMT;
        } else if (r->bRequest == FTDI_GET_LATENCY_TIMER)
            buf[0] = 16;
        n = write(ep0, buf, len);
    } else {
        ftdiLock();
        setting(r);
        ftdiUnlock();
        n = read(ep0, buf, len);
    }
    // EIDRM: the host gave up on the request, or sent the next one.
    if (n < 0 && errno != EIDRM)
        die("ep0: answering %02x: %s", r->bRequest, strerror(errno));
}

void ftdiServe(int ready)
{
    struct usb_functionfs_event ev[4];
    ssize_t n;

    if (!ready)
        return;
    n = read(ep0, ev, sizeof ev);
    if (n < 0) {
        // A request the host gave up on, cancelled or stalled by the read.
        if (errno == EIDRM || errno == EL2HLT || errno == EINTR)
            return;
        die("ep0: %s", strerror(errno));
    }
    for (size_t i = 0; i < (size_t)n / sizeof *ev; i++)
        switch (ev[i].type) {
        case FUNCTIONFS_SETUP:
            answer(&ev[i].u.setup);
            break;
        case FUNCTIONFS_DISABLE:
            // Unplugged: the host is gone, and with it DTR.
            ftdiLock();
            logEvent("disable");
            purge();
            modemLinkDown();
            ftdiUnlock();
            break;
        }
}
