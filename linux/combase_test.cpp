/*
 * Checks the COM runtime's rules from a caller's side: how starts are counted, which error a
 * failed creation gives and how the filter graph answers for its interfaces. Each test undoes its
 * own starts, because the count lasts as long as the thread.
 */
#include <dshow.h>
#include <gtest/gtest.h>

namespace {

const CLSID kNoSuchClass = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};

HRESULT Create(REFCLSID clsid, void** out) {
  return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, out);
}

TEST(Com, StartsOncePerThreadAndCountsEachStart) {
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
  // Two starts succeeded and the refused one added nothing, so this takes the count from 2 to 1.
  CoUninitialize();
  void* object = &object;
  EXPECT_EQ(Create(kNoSuchClass, &object), REGDB_E_CLASSNOTREG);  // still started
  CoUninitialize();
  EXPECT_EQ(Create(kNoSuchClass, &object), CO_E_NOTINITIALIZED);
}

TEST(Com, CreateFailsWithANullResult) {
  // Starts non-null, so a call that left the result untouched would fail the null check.
  void* object = &object;
  EXPECT_EQ(Create(CLSID_FilterGraph, &object), CO_E_NOTINITIALIZED);
  EXPECT_EQ(object, nullptr);
  CoInitialize(nullptr);
  object = &object;
  EXPECT_EQ(Create(kNoSuchClass, &object), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, nullptr), E_POINTER);
  CoUninitialize();
}

TEST(Com, TheFilterGraphAnswersForItsInterfacesOnly) {
  CoInitialize(nullptr);
  IGraphBuilder* graph = nullptr;
  ASSERT_EQ(Create(CLSID_FilterGraph, reinterpret_cast<void**>(&graph)), S_OK);
  IMediaControl* control = nullptr;
  IMediaEvent* event = nullptr;
  IUnknown* unknown = nullptr;
  EXPECT_EQ(graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control)), S_OK);
  EXPECT_EQ(graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&event)), S_OK);
  EXPECT_EQ(control->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  // COM compares objects by their IUnknown pointer, so it must be the same from whichever
  // interface it is asked.
  EXPECT_EQ(static_cast<void*>(unknown), static_cast<void*>(graph)) << "one identity";
  void* other = &other;
  EXPECT_EQ(graph->QueryInterface(IID_IClassFactory, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  // Four references share one count, one from Create and three from QueryInterface, so the
  // releases return 3, 2, 1 and 0 through whichever interface they go.
  EXPECT_EQ(unknown->Release(), 3u);
  EXPECT_EQ(control->Release(), 2u);
  EXPECT_EQ(event->Release(), 1u);
  EXPECT_EQ(graph->Release(), 0u);
  CoUninitialize();
}

}  // namespace
