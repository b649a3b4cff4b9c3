/*
 * Reads the instrument, then writes to it only if that read succeeded, and prints each phase's
 * outcome from the shared Status. Both phases report through WriteOutcome. Console failures end
 * the run with a report; instrument failures never do.
 */
#include "app/QX17_701.h"

#include "app/console.h"
#include "app/status_codes.h"
#include "instrument/QX17obj.h"

namespace QX17_701 {

namespace {

using qx17_status::Status;

constexpr char kWriteFailed[] = "write";
constexpr char kReadFailed[] = "read";

// False only when the console fails; a nonzero Status is printed as its message, not returned.
bool WriteOutcome() {
  if (Status == 0) return console::WriteLine("OK!");
  qx17_status::MessageLine line = qx17_status::MessageFor(Status);
  return console::WriteLine({line.Bytes, line.Length});
}

}  // namespace

int Run(std::string_view program) {
  console::Prepare();
  QX17obj::InstrumentObject.Init();  // what it finds shows up in the read phase, not here

  if (!console::WriteLine("")) return console::ReportFailure(program, kWriteFailed);
  if (!console::Write("Reading QX17...")) return console::ReportFailure(program, kWriteFailed);
  QX17obj::InstrumentObject.Read();
  if (!WriteOutcome()) return console::ReportFailure(program, kWriteFailed);

  QX17obj::WriteImage[33] = 0x00;

  // A failed read skips the write, and its message is the last outcome shown.
  if (Status == 0) {
    if (!console::Write("Writing QX17...")) return console::ReportFailure(program, kWriteFailed);
    QX17obj::InstrumentObject.Write();
    if (Status != 0) {
      // One quiet retry; only its outcome is shown.
      Status = 0;
      QX17obj::InstrumentObject.Write();
    }
    if (!WriteOutcome()) return console::ReportFailure(program, kWriteFailed);
  }

  // WriteLine only buffers, so the prompt is flushed here; otherwise ReadLine could wait with
  // nothing shown.
  if (!console::WriteLine("Press any key...") || !console::Flush()) {
    return console::ReportFailure(program, kWriteFailed);
  }
  if (!console::ReadLine()) return console::ReportFailure(program, kReadFailed);
  return 0;
}

}  // namespace QX17_701
