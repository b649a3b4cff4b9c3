// Asks Windows whether a program's Authenticode signature holds, as Explorer and the loader's
// policy checks do (no user interface, no revocation lookups), and prints the answer:
//   verify_trust PROGRAM.exe   ->   0x00000000 signed | 0x80096010 TRUST_E_BAD_DIGEST | ...
// Whether the signer's root is trusted is not asked: the throwaway test authority never is.
#include <windows.h>
// After windows.h, which they need.
#include <softpub.h>
#include <wintrust.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char* Name(LONG result) {
  switch (result) {
    case ERROR_SUCCESS:
      return "signed";
    case TRUST_E_BAD_DIGEST:
      return "TRUST_E_BAD_DIGEST";
    case TRUST_E_NOSIGNATURE:
      return "TRUST_E_NOSIGNATURE";
    case TRUST_E_NO_SIGNER_CERT:
      return "TRUST_E_NO_SIGNER_CERT";
    case TRUST_E_CERT_SIGNATURE:
      return "TRUST_E_CERT_SIGNATURE";
    case CERT_E_UNTRUSTEDROOT:
      return "CERT_E_UNTRUSTEDROOT";
    case CERT_E_CHAINING:
      return "CERT_E_CHAINING";
    default:
      return "other";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: verify_trust PROGRAM.exe\n");
    return 2;
  }
  std::wstring path(argv[1], argv[1] + std::strlen(argv[1]));

  WINTRUST_FILE_INFO file = {};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = path.c_str();

  WINTRUST_DATA data = {};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;

  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG result = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

  std::printf("0x%08lx %s\n", static_cast<unsigned long>(result), Name(result));
  return 0;
}
