// kernel.h - what the running kernel offers that some tests need.
#ifndef SUPPORT_KERNEL_H
#define SUPPORT_KERNEL_H

namespace support {

// futex_waitv, Linux 5.16 and later; qemu-user does not emulate it.
// Without it the layer's waits look again every 100 ms.
bool haveFutexWaitv();

} // namespace support

#endif
