// Reads a program's version resource through the calls Windows Explorer's Properties use, and
// prints what they show: version_info PROGRAM.exe
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

// Loads the whole version resource into one buffer and prints the fixed numeric file version, if
// there is one. It then prints four strings, looked up under the first language and code page in
// the translation table. Bad usage exits with 2; a missing resource, table or string exits with 1.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: version_info PROGRAM.exe\n");
    return 2;
  }
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(argv[1], &ignored);
  std::vector<char> data(size);
  // A size of zero means there is no resource, so the read is skipped.
  if (size == 0 || !GetFileVersionInfoA(argv[1], 0, size, data.data())) {
    std::fprintf(stderr, "version_info: %s has no version resource\n", argv[1]);
    return 1;
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&fixed), &length) && fixed) {
    // Each DWORD holds two 16-bit parts, high word first: MS 0x00010002 with LS 0x00030004 prints
    // 1.2.3.4.
    std::printf("File version: %lu.%lu.%lu.%lu\n", HIWORD(fixed->dwFileVersionMS),
                LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
                LOWORD(fixed->dwFileVersionLS));
  }
  struct Translation {
    WORD language;
    WORD codePage;
  }* translation = nullptr;
  // The length check makes sure at least one four-byte entry is there before the first one is
  // read.
  if (!VerQueryValueA(data.data(), "\\VarFileInfo\\Translation",
                      reinterpret_cast<void**>(&translation), &length) ||
      length < sizeof *translation) {
    std::fprintf(stderr, "version_info: %s has no translation table\n", argv[1]);
    return 1;
  }
  for (const char* name : {"ProductName", "FileDescription", "FileVersion", "ProductVersion"}) {
    char path[64];
    // The key is language then code page as eight hex digits: 0x0409 with 0x04b0 gives 040904b0.
    std::snprintf(path, sizeof path, "\\StringFileInfo\\%04x%04x\\%s", translation->language,
                  translation->codePage, name);
    char* value = nullptr;
    if (!VerQueryValueA(data.data(), path, reinterpret_cast<void**>(&value), &length)) {
      std::fprintf(stderr, "version_info: %s has no %s\n", argv[1], name);
      return 1;
    }
    std::printf("%s: %s\n", name, value);
  }
  return 0;
}
