#include "app/QX17_701.h"
#include "app/console.h"

// Arguments are ignored: the utility has one fixed job.
int main() {
  console::IgnoreWriteSignals();
  return QX17_701::Run();
}
