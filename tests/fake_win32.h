// Fakes of the Win32 and COM calls the program's own code makes, for a
// test that links that code without the layer: each call is recorded with
// every argument, in the order made, and answers as set here.
#pragma once

#include <string>
#include <vector>

#include <windows.h>

struct FakeWin32 {
  // What the calls answer.
  int convert_units = 0;  // MultiByteToWideChar's result; 0 fails with `last_error`
  DWORD last_error = 0;
  std::string system_text;  // FormatMessageA's text; empty: no text for the code
  std::string media_text;   // AMGetErrorTextA's; empty: none
  HRESULT co_initialize = S_OK;
  // Where each call is written, as "Name arg=value ..."; the recording
  // graph can write into the same list, so that the order of both shows.
  std::vector<std::string>* calls = nullptr;
  // What FormatMessageA handed out, for LocalFree to recognise.
  void* system_buffer = nullptr;
  IClassFactory* graph_factory = nullptr;  // the class registered for CLSID_FilterGraph
};

// The fakes' state on this thread, reset for each test.
FakeWin32& Fake();
