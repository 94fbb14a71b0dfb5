/*
 * Stands in for the filter graph manager through COM's own activation. RecordingGraphClass
 * registers a Factory, which makes a Graph when a client asks for CLSID_FilterGraph. The Graph's
 * three faces forward QueryInterface, AddRef and Release to it with their own name. What happens
 * is written to the caller's GraphRecord, which also supplies the results to return, so the record
 * must outlive the factory and its graphs.
 */
#include "tests/recording_graph.h"

namespace {

std::string InterfaceName(REFIID iid) {
  if (iid == IID_IUnknown) return "IUnknown";
  if (iid == IID_IGraphBuilder) return "IGraphBuilder";
  if (iid == IID_IMediaControl) return "IMediaControl";
  if (iid == IID_IMediaEvent) return "IMediaEvent";
  return "other";
}

// One object with three faces, so that each call and each release is
// recorded against the interface it was made through.
class Graph {
 public:
  explicit Graph(GraphRecord* record) : record_(record), builder_(this), control_(this), event_(this) {}

  // `face` is the interface the query was made through.
  HRESULT Query(const char* face, REFIID iid, void** out) {
    record_->calls.push_back(std::string(face) + "::QueryInterface " + InterfaceName(iid));
    *out = nullptr;
    HRESULT hr = S_OK;
    // A refused control or event query leaves its failure in `hr` and falls through the remaining
    // branches: with query_control at E_FAIL, the last test is false and E_FAIL is returned. An
    // unknown interface arrives there with S_OK and gets E_NOINTERFACE.
    if (iid == IID_IUnknown || iid == IID_IGraphBuilder)
      *out = static_cast<IGraphBuilder*>(&builder_);
    else if (iid == IID_IMediaControl && SUCCEEDED(hr = record_->query_control))
      *out = static_cast<IMediaControl*>(&control_);
    else if (iid == IID_IMediaEvent && SUCCEEDED(hr = record_->query_event))
      *out = static_cast<IMediaEvent*>(&event_);
    else if (SUCCEEDED(hr))
      hr = E_NOINTERFACE;
    if (*out) AddRef();
    return hr;
  }

  // The count is kept in the record, so a test can still read it after the graph is gone. It is
  // shared by graphs on one record, which therefore suits one live graph at a time.
  ULONG AddRef() { return ++record_->references; }

  ULONG Release(const char* face) {
    record_->calls.push_back(std::string("Release ") + face);
    if (record_->references <= 0) {
      ++record_->bad_releases;
      return 0;
    }
    // The count is copied out first, because `delete this` ends the object and its members with
    // it.
    ULONG left = --record_->references;
    if (left == 0) delete this;
    return left;
  }

  GraphRecord* record() { return record_; }

 private:
  template <class Interface>
  struct Face : Interface {
    // `name` is kept as a bare pointer, so it must outlive the face; the string literals passed
    // below do.
    Face(Graph* owner, const char* face_name) : graph(owner), name(face_name) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override { return graph->Query(name, iid, out); }
    ULONG STDMETHODCALLTYPE AddRef() override { return graph->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return graph->Release(name); }
    Graph* graph;
    const char* name;
  };
  struct Builder : Face<IGraphBuilder> {
    explicit Builder(Graph* owner) : Face(owner, "IGraphBuilder") {}
    HRESULT STDMETHODCALLTYPE RenderFile(LPCWSTR file, LPCWSTR playlist) override {
      graph->record()->calls.push_back(playlist ? "RenderFile with playlist" : "RenderFile");
      graph->record()->rendered_path = file;
      return graph->record()->render;
    }
  };
  struct Control : Face<IMediaControl> {
    explicit Control(Graph* owner) : Face(owner, "IMediaControl") {}
    HRESULT STDMETHODCALLTYPE Run() override {
      graph->record()->calls.push_back("Run");
      return S_OK;
    }
  };
  struct Event : Face<IMediaEvent> {
    explicit Event(Graph* owner) : Face(owner, "IMediaEvent") {}
    HRESULT STDMETHODCALLTYPE WaitForCompletion(LONG timeout, LONG* event_code) override {
      // Returns at once with EC_COMPLETE whatever the timeout, so a test never waits for playback.
      graph->record()->calls.push_back("WaitForCompletion " + std::to_string(timeout));
      *event_code = EC_COMPLETE;
      return S_OK;
    }
  };

  GraphRecord* record_;
  Builder builder_;
  Control control_;
  Event event_;
};

class Factory final : public IClassFactory {
 public:
  explicit Factory(GraphRecord* record) : record_(record) {}
  // Queries on the factory itself are not recorded, which keeps COM's own handling of it out of
  // the list.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid != IID_IUnknown && iid != IID_IClassFactory) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = this;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID iid, void** out) override {
    record_->calls.push_back("CreateInstance " + InterfaceName(iid));
    *out = nullptr;
    if (FAILED(record_->create)) return record_->create;
    Graph* graph = new Graph(record_);
    // Holds the graph during the query. On success the count goes 1, 2 and back to 1, the caller's
    // reference; on failure it goes from 1 to 0 and the Release below frees the graph.
    graph->AddRef();
    HRESULT hr = graph->Query("factory", iid, out);
    record_->calls.pop_back();  // the factory's own query is not the caller's
    graph->Release("factory");
    // Takes off the line that the Release just added, as the earlier pop_back did for the query,
    // leaving only "CreateInstance ...".
    record_->calls.pop_back();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  GraphRecord* record_;
  // Starts at 1 for the reference that RecordingGraphClass holds and gives up in its destructor.
  ULONG references_ = 1;
};

}  // namespace

RecordingGraphClass::RecordingGraphClass(GraphRecord* record) : factory_(new Factory(record)) {
  CoRegisterClassObject(CLSID_FilterGraph, factory_, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_);
}

RecordingGraphClass::~RecordingGraphClass() {
  // Revoking comes first, so that COM can no longer hand out the factory when the last reference
  // here is dropped.
  CoRevokeClassObject(cookie_);
  factory_->Release();
}
