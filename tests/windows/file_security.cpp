// Sets or shows a file's owner, group and access control list in the system's text form (SDDL),
// through the calls a program uses on any file:
//   file_security show FILE        prints "O:...G:...D:..." and a line end
//   file_security set SDDL FILE    gives FILE that owner, group and list
// Exits with 0, or 1 and a line on standard error.
#include <windows.h>

#include <sddl.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr SECURITY_INFORMATION kParts =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

int Fail(const char* what, const char* file) {
  std::fprintf(stderr, "file_security: %s %s: error %lu\n", what, file, GetLastError());
  return 1;
}

int Show(const char* file) {
  DWORD needed = 0;
  GetFileSecurityA(file, kParts, nullptr, 0, &needed);
  std::vector<unsigned char> descriptor(needed);
  char* text = nullptr;
  if (needed == 0 || !GetFileSecurityA(file, kParts, descriptor.data(), needed, &needed) ||
      !ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor.data(), SDDL_REVISION_1,
                                                            kParts, &text, nullptr)) {
    return Fail("cannot read the security of", file);
  }
  std::printf("%s\n", text);
  LocalFree(text);
  return 0;
}

int Set(const char* sddl, const char* file) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return Fail("cannot take the descriptor for", file);
  }
  bool set = SetFileSecurityA(file, kParts, descriptor);
  LocalFree(descriptor);
  return set ? 0 : Fail("cannot set the security of", file);
}

}  // namespace

int main(int argc, char** argv) {
  std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "show" && argc == 3) return Show(argv[2]);
  if (verb == "set" && argc == 4) return Set(argv[2], argv[3]);
  std::fprintf(stderr, "usage: file_security show FILE | file_security set SDDL FILE\n");
  return 2;
}
