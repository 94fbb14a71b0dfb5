/*
 * Keeps a small COM runtime for each thread: a count of starts, the threading model and a list of
 * registered class factories. CoCreateInstance searches that list before it builds the filter
 * graph itself, so a factory registered for CLSID_FilterGraph takes its place. Creating and
 * registering need a start on the same thread, and the last CoUninitialize releases what is still
 * registered.
 */
#include <vector>

#include <dshow.h>

#include "linux/quartz.h"

extern "C" {
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
}

namespace {

struct Registration {
  CLSID clsid;
  // Holds one reference, gained from QueryInterface and given up on revoke or at the last
  // CoUninitialize.
  IClassFactory* factory;
  DWORD cookie;
};

// What COM keeps for each thread's apartment.
struct Apartment {
  int starts = 0;
  bool multithreaded = false;
  std::vector<Registration> classes;
  // Starts at 1, as 0 is what a failed registration writes; shutdown does not reset it, so an old
  // cookie does not match a newer registration.
  DWORD next_cookie = 1;
};

thread_local Apartment apartment;

}  // namespace

HRESULT CoInitializeEx(LPVOID, DWORD model) {
  bool multithreaded = !(model & COINIT_APARTMENTTHREADED);
  if (apartment.starts > 0) {
    // A refused start is not counted, so it must not be paired with a CoUninitialize.
    if (apartment.multithreaded != multithreaded) return RPC_E_CHANGED_MODE;
    ++apartment.starts;
    return S_FALSE;
  }
  apartment.multithreaded = multithreaded;
  apartment.starts = 1;
  return S_OK;
}

HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
  // Surplus calls are ignored; after two starts the first call only takes the count from 2 to 1.
  if (apartment.starts == 0 || --apartment.starts > 0) return;
  for (const Registration& registration : apartment.classes) registration.factory->Release();
  apartment.classes.clear();
}

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (apartment.starts == 0) return CO_E_NOTINITIALIZED;
  if (outer) return CLASS_E_NOAGGREGATION;
  if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  for (const Registration& registration : apartment.classes)
    if (registration.clsid == clsid) return registration.factory->CreateInstance(nullptr, iid, out);
  if (clsid == CLSID_FilterGraph) return CreateFilterGraph(iid, out);
  return REGDB_E_CLASSNOTREG;
}

HRESULT CoRegisterClassObject(REFCLSID clsid, LPUNKNOWN object, DWORD, DWORD, LPDWORD cookie) {
  if (!object || !cookie) return E_INVALIDARG;
  *cookie = 0;
  if (apartment.starts == 0) return CO_E_NOTINITIALIZED;
  IClassFactory* factory = nullptr;
  HRESULT hr = object->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  *cookie = apartment.next_cookie++;
  apartment.classes.push_back({clsid, factory, *cookie});
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) {
  for (auto it = apartment.classes.begin(); it != apartment.classes.end(); ++it) {
    if (it->cookie != cookie) continue;
    // Copied first because erase invalidates the iterator; the entry is gone before Release can
    // run the factory's code.
    IClassFactory* factory = it->factory;
    apartment.classes.erase(it);
    factory->Release();
    return S_OK;
  }
  return CO_E_OBJNOTREG;
}
