/* Adds a DER-encoded CA certificate to the "Root" system store of the Wine
 * prefix it runs in, so that WinINet there trusts the development server's
 * test certificate. It is for a Wine prefix kept for development (a build
 * tree's private one, or one of your own), where certutil does nothing; on
 * Windows, certutil -user -addstore Root trusts the CA for one user only.
 * Every program in the prefix trusts what this adds: never run it in a
 * prefix you use for anything else.
 *
 * Usage: import_root_ca.exe CA.der
 * Prints the subject and where it was added; exit code 0 only when the
 * certificate is in the store afterwards. Running it again replaces the
 * entry, so a fixture can run it every time. */
#include <windows.h>
#include <wincrypt.h>

#include <stdio.h>

#define MAX_CERT_BYTES 65536

static int read_file(const wchar_t* path, BYTE* buffer, DWORD capacity, DWORD* size) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) {
    fwprintf(stderr, L"import_root_ca: cannot open %ls (error %lu)\n", path, GetLastError());
    return 0;
  }
  BOOL ok = ReadFile(file, buffer, capacity, size, NULL);
  DWORD error = GetLastError();
  DWORD extra = 0;
  BYTE probe;
  /* A file larger than the buffer is not a certificate we made. */
  BOOL more = ok && *size == capacity && ReadFile(file, &probe, 1, &extra, NULL) && extra > 0;
  CloseHandle(file);
  if (!ok) {
    fwprintf(stderr, L"import_root_ca: cannot read %ls (error %lu)\n", path, error);
    return 0;
  }
  if (more || *size == 0) {
    fwprintf(stderr, L"import_root_ca: %ls is %ls\n", path, more ? L"too large" : L"empty");
    return 0;
  }
  return 1;
}

/* Adds the certificate to one system store and finds it there again, so
 * that success means "present", not merely "the call returned TRUE". */
static int add_to_store(DWORD location, const wchar_t* location_name, const BYTE* der, DWORD size) {
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, L"Root");
  if (!store) {
    fwprintf(stderr, L"import_root_ca: cannot open %ls\\Root (error %lu)\n", location_name,
             GetLastError());
    return 0;
  }
  PCCERT_CONTEXT added = NULL;
  int ok = 0;
  if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der, size,
                                        CERT_STORE_ADD_REPLACE_EXISTING, &added)) {
    fwprintf(stderr, L"import_root_ca: %ls\\Root refused the certificate (error 0x%08lx)\n",
             location_name, GetLastError());
  } else {
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                      0, CERT_FIND_EXISTING, added, NULL);
    if (found) {
      wchar_t subject[512];
      CertNameToStrW(X509_ASN_ENCODING, &added->pCertInfo->Subject, CERT_X500_NAME_STR, subject,
                     sizeof(subject) / sizeof(subject[0]));
      wprintf(L"import_root_ca: %ls is in %ls\\Root\n", subject, location_name);
      CertFreeCertificateContext(found);
      ok = 1;
    } else {
      fwprintf(stderr, L"import_root_ca: certificate not found in %ls\\Root after adding it\n",
               location_name);
    }
    CertFreeCertificateContext(added);
  }
  CertCloseStore(store, 0);
  return ok;
}

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    fwprintf(stderr, L"usage: import_root_ca.exe CA.der\n");
    return 2;
  }
  static BYTE der[MAX_CERT_BYTES];
  DWORD size = 0;
  if (!read_file(argv[1], der, sizeof(der), &size)) return 1;
  return add_to_store(CERT_SYSTEM_STORE_LOCAL_MACHINE, L"LocalMachine", der, size) ? 0 : 1;
}
