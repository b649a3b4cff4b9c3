/*
 * The kernel-mode emulated driver's private control codes, which the utility never sends. A test
 * harness sets the emulator up with one velk_emu_config record, which the driver checks field by
 * field and refuses whole when anything in it is wrong, and reads the whole state back (page,
 * trace) as one velk_emu block. Both codes need a handle opened for writing.
 */
#ifndef VELK_502_CONTROL_H
#define VELK_502_CONTROL_H

/* CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900 / 0x901, METHOD_BUFFERED, FILE_WRITE_ACCESS) */
#define VELK_502_IOCTL_SET_CONFIG 0x22A400u
#define VELK_502_IOCTL_GET_STATE 0x22A404u

#define VELK_502_SERVICE_NAME "velk_502"

#endif /* VELK_502_CONTROL_H */
