/*
 * The kernel-mode emulated driver's names and private control codes, which the utility never
 * sends. The driver runs under a service of qx17_emu's own and answers as \\.\qx17_emu; it
 * answers as the port driver's \\.\velk_502 only while the handle that claimed that name stays
 * open, so a run that ends in any way, killed included, leaves nothing behind that a utility
 * would take for the port driver. While the claim holds, the device answers the claiming process
 * alone, and the one process that one admitted; any other finds no device. A test harness claims
 * the name, sets the emulator up with one velk_emu_config record, which the driver checks field by
 * field and refuses whole when anything in it is wrong, admits the program it starts (by its
 * process id, a 32-bit value), and reads the whole state back (page, trace) as one velk_emu block.
 * The codes need a handle opened for writing; all but the claim, the claiming process.
 */
#ifndef VELK_502_CONTROL_H
#define VELK_502_CONTROL_H

/* CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900 .. 0x903, METHOD_BUFFERED, FILE_WRITE_ACCESS) */
#define VELK_502_IOCTL_SET_CONFIG 0x22A400u
#define VELK_502_IOCTL_GET_STATE 0x22A404u
#define VELK_502_IOCTL_CLAIM 0x22A408u
#define VELK_502_IOCTL_ADMIT 0x22A40Cu

/* The port driver's name, which the utility opens and qx17_emu never installs. */
#define VELK_502_PORT_NAME "velk_502"
/* The emulator's own service and device. */
#define VELK_502_EMULATOR_NAME "qx17_emu"

#endif /* VELK_502_CONTROL_H */
