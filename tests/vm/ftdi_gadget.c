/*
 * ftdi_gadget.c - an FTDI FT232BM serial converter, as far as the host's
 * ftdi_sio needs one to bind and to read the modem status.
 *
 * The function is served on FunctionFS: one vendor interface with a bulk
 * endpoint each way (never used here), and every control request of the
 * driver, which are addressed to the device, on ep0.  The device
 * descriptor (0403:6001, bcdDevice 0x0400) is the gadget's, in configfs.
 * ftdi_sio asks for the modem status with a control request on each
 * TIOCMGET and gives up after 5 s; a wedged function reads the requests
 * and answers none of them.
 */
#define _GNU_SOURCE
#include "linectl.h"

#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/usb/functionfs.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define FTDI_GET_MODEM_STATUS 0x05
#define FTDI_GET_LATENCY_TIMER 0x0a
#define FTDI_CTS 0x10
#define FTDI_DSR 0x20
#define FTDI_RLSD 0x80 // DCD
#define FTDI_THRE_TEMT 0x60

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

static int ep0 = -1;
static int dcd;
static int wedged;
static long long quietUntil = -1; // a request is unanswered until then

static long long nowMs(void)
{
    struct timespec t;

    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

void ftdiStart(const char* dir)
{
    char path[PATH_MAX];

    snprintf(path, sizeof path, "%s/ep0", dir);
    if ((ep0 = open(path, O_RDWR | O_CLOEXEC)) == -1)
        die("%s: %s", path, strerror(errno));
    if (write(ep0, &descriptors, sizeof descriptors) != sizeof descriptors ||
        write(ep0, &strings, sizeof strings) != sizeof strings)
        die("%s: descriptors: %s", path, strerror(errno));
}

void ftdiSetDcd(int on)
{
    dcd = on;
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
            buf[0] = FTDI_CTS | FTDI_DSR | (dcd ? FTDI_RLSD : 0);
            buf[1] = FTDI_THRE_TEMT;
        } else if (r->bRequest == FTDI_GET_LATENCY_TIMER)
            buf[0] = 16;
        n = write(ep0, buf, len);
    } else
        n = read(ep0, buf, len);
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
        if (ev[i].type == FUNCTIONFS_SETUP)
            answer(&ev[i].u.setup);
}
