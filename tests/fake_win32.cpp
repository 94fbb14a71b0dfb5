/*
 * Stands in for the Win32, COM and DirectShow error-text calls with functions that answer from the
 * per-thread state returned by Fake(). A test sets the answers there and points `calls` at a list;
 * the code under test then makes its calls, and most of them append a line of text before
 * answering. GetLastError and the registering and revoking of a class leave no line. Two paths
 * carry state from call to call: text handed out by FormatMessageA goes back through LocalFree,
 * and a factory given to CoRegisterClassObject serves CoCreateInstance until it is revoked.
 */
#include "tests/fake_win32.h"

#include <cstdio>
#include <cstring>

#include <dshow.h>

extern "C" {
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
}

namespace {

std::string Hex(unsigned long value) {
  char text[32];
  snprintf(text, sizeof text, "0x%lX", value);
  return text;
}

// Addresses differ from run to run, so only null or not is written, which keeps the recorded lines
// comparable.
std::string Pointer(const void* pointer) { return pointer ? "set" : "null"; }

std::string Interface(REFIID iid) {
  if (iid == IID_IUnknown) return "IUnknown";
  if (iid == IID_IGraphBuilder) return "IGraphBuilder";
  if (iid == IID_IMediaControl) return "IMediaControl";
  if (iid == IID_IMediaEvent) return "IMediaEvent";
  return "other";
}

void Record(const std::string& call) {
  if (Fake().calls) Fake().calls->push_back(call);
}

}  // namespace

// One state per thread: answers set on one thread are not seen by calls made on another.
FakeWin32& Fake() {
  thread_local FakeWin32 fake;
  return fake;
}

DWORD GetLastError() { return Fake().last_error; }

int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR source, int source_length, LPWSTR out, int out_units) {
  Record("MultiByteToWideChar code_page=" + std::to_string(code_page) + " flags=" + Hex(flags) + " source=" + source +
         " length=" + std::to_string(source_length) + " out=" + Pointer(out) + " units=" + std::to_string(out_units));
  // The terminator is counted in `convert_units`: 4 gives three 'x' and a 0. With `out_units` 0
  // nothing is written, yet the full count is returned, as a size query expects.
  for (int i = 0; i < Fake().convert_units && i < out_units; ++i) out[i] = i + 1 < Fake().convert_units ? u'x' : 0;
  return Fake().convert_units;
}

DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id, LPSTR buffer, DWORD size,
                     va_list* arguments) {
  Record("FormatMessageA flags=" + Hex(flags) + " source=" + Pointer(source) + " id=" + std::to_string(message_id) +
         " language=" + Hex(language_id) + " size=" + std::to_string(size) + " arguments=" + Pointer(arguments));
  if (Fake().system_text.empty()) return 0;
  char* text = new char[Fake().system_text.size() + 1];
  strcpy(text, Fake().system_text.c_str());
  Fake().system_buffer = text;
  // with FORMAT_MESSAGE_ALLOCATE_BUFFER, `buffer` is where the text's address goes
  *reinterpret_cast<char**>(buffer) = text;
  return static_cast<DWORD>(Fake().system_text.size());
}

HLOCAL LocalFree(HLOCAL memory) {
  // The null test matters: before any text is handed out `system_buffer` is null too, and would
  // match.
  bool ours = memory && memory == Fake().system_buffer;
  Record(std::string("LocalFree ") + (ours ? "the system text" : memory ? "other memory" : "null"));
  if (ours) {
    delete[] static_cast<char*>(memory);
    // Forgotten once freed, so a second LocalFree of it is recorded as "other memory" and not
    // deleted again.
    Fake().system_buffer = nullptr;
  }
  return nullptr;
}

DWORD WINAPI AMGetErrorTextA(HRESULT hr, LPSTR buffer, DWORD length) {
  Record("AMGetErrorTextA hr=" + Hex(static_cast<DWORD>(hr)) + " length=" + std::to_string(length));
  const std::string& text = Fake().media_text;
  // The terminator must fit as well: five characters need a `length` of 6, and at 5 the answer is
  // 0 with `buffer` untouched.
  if (text.empty() || text.size() >= length) return 0;
  memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  Record("MessageBoxA owner=" + Pointer(owner) + " text=" + text + " caption=" + caption + " type=" + Hex(type));
  return IDOK;
}

HRESULT CoInitialize(LPVOID reserved) {
  Record("CoInitialize reserved=" + Pointer(reserved));
  return Fake().co_initialize;
}

void CoUninitialize() { Record("CoUninitialize"); }

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* out) {
  bool graph = clsid == CLSID_FilterGraph;
  Record(std::string("CoCreateInstance ") + (graph ? "CLSID_FilterGraph" : "other") + " outer=" + Pointer(outer) +
         " context=" + Hex(context) + " " + Interface(iid));
  *out = nullptr;
  if (!graph || !Fake().graph_factory) return REGDB_E_CLASSNOTREG;
  return Fake().graph_factory->CreateInstance(outer, iid, out);
}

HRESULT CoRegisterClassObject(REFCLSID clsid, LPUNKNOWN factory, DWORD, DWORD, LPDWORD cookie) {
  // No reference is added here, so the caller keeps the factory alive until it is revoked. Other
  // classes also get S_OK but are not kept.
  if (clsid == CLSID_FilterGraph) Fake().graph_factory = static_cast<IClassFactory*>(factory);
  *cookie = 1;
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD) {
  Fake().graph_factory = nullptr;
  return S_OK;
}
