#include "playback/play_movie_file.h"

#include <dshow.h>

#include "report/error_dialogs.h"

namespace {

// Steps that need all three interfaces. After a failed render nothing in
// the graph will ever complete, so an unbounded wait would never return:
// the wait is still made, with no time to wait.
void RunGraph(const WidePath& path, IGraphBuilder* graph, IMediaControl* control, IMediaEvent* event) {
  HRESULT hr = graph->RenderFile(path, nullptr);
  if (FAILED(hr)) ShowMediaError(hr);
  control->Run();
  LONG event_code = 0;
  event->WaitForCompletion(FAILED(hr) ? 0 : INFINITE, &event_code);
}

}  // namespace

void PlayMovieFile(const WidePath& path) {
  HRESULT hr = CoInitialize(nullptr);
  if (FAILED(hr)) {
    ShowMediaError(hr);
    return;
  }
  IGraphBuilder* graph = nullptr;
  IMediaControl* control = nullptr;
  IMediaEvent* event = nullptr;
  hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                        reinterpret_cast<void**>(&graph));
  if (SUCCEEDED(hr)) hr = graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
  if (SUCCEEDED(hr)) hr = graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&event));
  if (SUCCEEDED(hr))
    RunGraph(path, graph, control, event);
  else
    ShowMediaError(hr);
  if (control) control->Release();
  if (event) event->Release();
  if (graph) graph->Release();
  CoUninitialize();
}
