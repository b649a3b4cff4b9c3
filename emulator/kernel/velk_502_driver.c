/*
 * velk_502.sys: the emulated port driver as a WDM driver. All request handling is the emulator
 * core's; this glue only creates the device, completes create and close, lends the device the
 * port driver's name while a handle holds it, and hands every device control to the core with
 * the buffered record.
 */
#include <ddk/wdm.h>

#include "emulator/core/velk_emu.h"
#include "emulator/kernel/velk_502_control.h"

/* ntoskrnl's, in a header that wdm.h does not take in. */
NTKERNELAPI HANDLE NTAPI PsGetCurrentProcessId(VOID);

static const WCHAR DeviceName[] = L"\\Device\\" VELK_502_EMULATOR_NAME;
static const WCHAR LinkName[] = L"\\DosDevices\\" VELK_502_EMULATOR_NAME;
static const WCHAR PortLinkName[] = L"\\DosDevices\\" VELK_502_PORT_NAME;

/* Several callers' requests may be dispatched at once; the core's state is one block and takes
 * one call at a time. The lock also guards the claim. */
static KMUTEX StateLock;

/* The handle that holds the port driver's name for the device; compared, never followed. */
static PFILE_OBJECT Claimant;

/* The device is the run's alone: while a claim holds, it answers the claimant's process and the
 * one process that process admitted (the program a test harness starts), and no other, however
 * that other came by its handle. Create and device control run in the requester's context. */
static HANDLE Owner;
static HANDLE Admitted;

static BOOLEAN Answers(HANDLE process) {
  return Claimant != NULL && (process == Owner || (Admitted != NULL && process == Admitted));
}

static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

/* Lends the device the port driver's name for as long as `file` stays open; a name that is
 * taken already (a port driver is installed) is never replaced. */
static NTSTATUS Claim(PFILE_OBJECT file) {
  UNICODE_STRING name;
  UNICODE_STRING port;
  NTSTATUS status;
  if (Claimant != NULL) return STATUS_DEVICE_BUSY;
  RtlInitUnicodeString(&name, DeviceName);
  RtlInitUnicodeString(&port, PortLinkName);
  status = IoCreateSymbolicLink(&port, &name);
  if (NT_SUCCESS(status)) {
    Claimant = file;
    Owner = PsGetCurrentProcessId();
    Admitted = NULL;
  }
  return status;
}

static void LetGo(void) {
  UNICODE_STRING port;
  if (Claimant == NULL) return;
  RtlInitUnicodeString(&port, PortLinkName);
  IoDeleteSymbolicLink(&port);
  Claimant = NULL;
  Owner = NULL;
  Admitted = NULL;
}

/* Before a claim anyone may open the device, to claim it; while one holds, any other process
 * finds no device here. */
static NTSTATUS NTAPI Create(PDEVICE_OBJECT device, PIRP irp) {
  NTSTATUS status = STATUS_SUCCESS;
  (void)device;
  KeWaitForSingleObject(&StateLock, Executive, KernelMode, FALSE, NULL);
  if (Claimant != NULL && !Answers(PsGetCurrentProcessId())) status = STATUS_OBJECT_NAME_NOT_FOUND;
  KeReleaseMutex(&StateLock, FALSE);
  return Complete(irp, status, 0);
}

/* The claim ends with the claiming handle, however its process ended: Windows closes the handles
 * of a process that was killed too. Cleanup comes when the last handle goes, close when the last
 * reference does; whichever comes first lets go. */
static NTSTATUS NTAPI CleanupClose(PDEVICE_OBJECT device, PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  (void)device;
  KeWaitForSingleObject(&StateLock, Executive, KernelMode, FALSE, NULL);
  if (file != NULL && file == Claimant) LetGo();
  KeReleaseMutex(&StateLock, FALSE);
  return Complete(irp, STATUS_SUCCESS, 0);
}

/* The claimant's own codes: admit the program it starts, set the emulator up, read it back. */
static NTSTATUS Private(velk_emu* emu, ULONG code, void* buffer, ULONG inSize, ULONG outSize,
                        ULONG_PTR* information) {
  if (code == VELK_502_IOCTL_ADMIT) {
    if (buffer == NULL || inSize != sizeof(ULONG)) return STATUS_INFO_LENGTH_MISMATCH;
    Admitted = ULongToHandle(*(const ULONG*)buffer);
    return STATUS_SUCCESS;
  }
  if (code == VELK_502_IOCTL_SET_CONFIG) {
    /* Never the caller's bytes straight into the state: the core checks the record and takes it
     * whole or not at all. */
    int taken = buffer != NULL && velk_emu_configure(emu, buffer, inSize);
    return taken ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
  }
  if (buffer == NULL || outSize != sizeof(velk_emu)) return STATUS_INFO_LENGTH_MISMATCH;
  memcpy(buffer, emu, sizeof(velk_emu));
  *information = sizeof(velk_emu);
  return STATUS_SUCCESS;
}

static NTSTATUS NTAPI DeviceControl(PDEVICE_OBJECT device, PIRP irp) {
  velk_emu* emu = (velk_emu*)device->DeviceExtension;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  ULONG inSize = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG outSize = stack->Parameters.DeviceIoControl.OutputBufferLength;
  void* buffer = irp->AssociatedIrp.SystemBuffer;

  NTSTATUS status;
  ULONG_PTR information = 0;
  HANDLE caller = PsGetCurrentProcessId();
  KeWaitForSingleObject(&StateLock, Executive, KernelMode, FALSE, NULL);
  if (code == VELK_502_IOCTL_CLAIM) {
    status = Claim(stack->FileObject);
  } else if (!Answers(caller)) {
    /* No claim, or a handle that reached another process: nothing is answered. */
    status = STATUS_ACCESS_DENIED;
  } else if (code == VELK_502_IOCTL_ADMIT || code == VELK_502_IOCTL_SET_CONFIG ||
             code == VELK_502_IOCTL_GET_STATE) {
    status = caller == Owner ? Private(emu, code, buffer, inSize, outSize, &information)
                             : STATUS_ACCESS_DENIED;
  } else {
    /* Whatever the core does not answer fails the call, so that DeviceIoControl reports failure
     * and the caller's record stays as it was. */
    uint32_t returned = 0;
    int answered = velk_emu_control(emu, code, buffer, inSize, buffer, outSize, &returned);
    status = answered ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST;
    information = answered ? returned : 0;
  }
  KeReleaseMutex(&StateLock, FALSE);
  return Complete(irp, status, information);
}

static VOID NTAPI Unload(PDRIVER_OBJECT driver) {
  UNICODE_STRING link;
  LetGo();
  RtlInitUnicodeString(&link, LinkName);
  IoDeleteSymbolicLink(&link);
  if (driver->DeviceObject != NULL) IoDeleteDevice(driver->DeviceObject);
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  (void)registryPath;
  UNICODE_STRING name;
  UNICODE_STRING link;
  PDEVICE_OBJECT device = NULL;
  RtlInitUnicodeString(&name, DeviceName);
  RtlInitUnicodeString(&link, LinkName);

  KeInitializeMutex(&StateLock, 0);
  NTSTATUS status =
      IoCreateDevice(driver, sizeof(velk_emu), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  velk_emu_reset((velk_emu*)device->DeviceExtension);
  device->Flags |= DO_BUFFERED_IO;

  status = IoCreateSymbolicLink(&link, &name);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(device);
    return status;
  }
  driver->MajorFunction[IRP_MJ_CREATE] = Create;
  driver->MajorFunction[IRP_MJ_CLEANUP] = CleanupClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = CleanupClose;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DeviceControl;
  driver->DriverUnload = Unload;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}
