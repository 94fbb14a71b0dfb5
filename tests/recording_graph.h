// A filter graph manager that records the calls made on it, to register
// under CLSID_FilterGraph in place of the real one.
#pragma once

#include <string>
#include <vector>

#include <dshow.h>

struct GraphRecord {
  // What the graph answers.
  HRESULT create = S_OK;
  HRESULT query_control = S_OK;
  HRESULT query_event = S_OK;
  HRESULT render = S_OK;
  // What was done to it, in order: "RenderFile", "Run", "WaitForCompletion
  // <timeout>", "<interface>::QueryInterface <interface asked for>",
  // "Release <interface>" ...
  std::vector<std::string> calls;
  std::u16string rendered_path;
  int references = 0;    // live references to the graph
  int bad_releases = 0;  // releases of a graph already freed
};

// Registers a class factory for the recording graph on this thread, which
// must have started COM; revoked by the destructor.
class RecordingGraphClass {
 public:
  explicit RecordingGraphClass(GraphRecord* record);
  ~RecordingGraphClass();

 private:
  DWORD cookie_ = 0;
  IClassFactory* factory_ = nullptr;
};
