/*
 * Builds and takes down the DirectShow graph that feeds camera frames to a sample callback.
 * BuildCaptureGraph creates the filters, sets the device's capture format if the request calls for
 * one, connects device, grabber and null renderer, and reads back what was really connected, which
 * may differ from the request. CloseCaptureGraph ends a graph that may be running, while
 * ReleaseCaptureGraph only lets go of the interfaces.
 */
#include "sdk/camera/camera_graph.h"

#include "sdk/camera/camera.h"

using namespace ds;

HRESULT CameraSampleCallback::QueryInterface(const GUID& iid, void** object) {
  if (!object) return E_POINTER;
  if (IsEqualGUID(iid, IID_ISampleGrabberCB) || IsEqualGUID(iid, IID_IUnknown)) {
    *object = static_cast<ISampleGrabberCB*>(this);
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

void CloseCaptureGraph(CaptureGraphParts& graph) {
  if (graph.control) graph.control->Stop();
  ReleaseCaptureGraph(graph);
}

void ReleaseCaptureGraph(CaptureGraphParts& graph) {
  // The callback is detached before the grabber is released, since it belongs to the caller and is
  // not kept alive by the graph. The 1 selects BufferCB.
  if (graph.grabber) graph.grabber->SetCallback(nullptr, 1);
  ReleaseOf(graph.grabber);
  ReleaseOf(graph.builder);
  ReleaseOf(graph.control);
  ReleaseOf(graph.event);
}

bool BuildCaptureGraph(CCameraList& devices, const char16_t* identity, const CaptureGraphRequest& request,
                       ISampleGrabberCB* callback, CaptureGraph& out) {
  // A failed step breaks out to the shared releases at the end. filters is released there even on
  // success; the filter graph lives on because control and event hold references to the same
  // object.
  CaptureGraph graph;
  IGraphBuilder* filters = nullptr;
  IBaseFilter* capture = nullptr;
  IBaseFilter* grabberFilter = nullptr;
  IBaseFilter* renderer = nullptr;
  IMoniker* moniker = nullptr;
  bool ok = false;
  do {
    if (FAILED(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
                                reinterpret_cast<void**>(&graph.builder))) ||
        FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                reinterpret_cast<void**>(&filters))) ||
        FAILED(filters->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&graph.control))) ||
        FAILED(filters->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&graph.event))))
      break;
    moniker = CCameraList::FindVideoDevice(identity);
    if (!moniker || FAILED(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&capture))) ||
        FAILED(filters->AddFilter(capture, u"Capture")))
      break;
    if (FAILED(CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                reinterpret_cast<void**>(&grabberFilter))) ||
        FAILED(grabberFilter->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(&graph.grabber))))
      break;
    AM_MEDIA_TYPE wanted{};
    wanted.majortype = MEDIATYPE_Video;
    // The grabber accepts just this subtype, so RenderStream puts decoders or converters in front
    // of it where needed, such as an MJPG decoder ahead of RGB24.
    wanted.subtype = request.grabberSubtype;
    wanted.formattype = FORMAT_VideoInfo;
    if (FAILED(graph.grabber->SetMediaType(&wanted))) break;

    // With no size, rate or specific subtype asked for, the device keeps its current format. A
    // device without IAMStreamConfig is not an error either.
    if (request.width != 0 || request.height != 0 || request.exact || request.fps != 0.0f) {
      IAMStreamConfig* config = nullptr;
      if (SUCCEEDED(graph.builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, capture,
                                                 IID_IAMStreamConfig, reinterpret_cast<void**>(&config)))) {
        AM_MEDIA_TYPE chosen =
            devices.ChooseMediaType(request.preferredSubtype, identity, request.width, request.height, request.bits);
        if (chosen.pbFormat) {
          // The interval counts units of 100 ns, so 30 fps gives 333333. A rate of zero leaves the
          // chosen format's own interval.
          if (request.fps > 0.0f)
            reinterpret_cast<VIDEOINFOHEADER*>(chosen.pbFormat)->AvgTimePerFrame =
                REFERENCE_TIME(10000000.0 / double(request.fps));
          config->SetFormat(&chosen);  // a refusal leaves the camera's own format
        }
        FreeMediaType(chosen);
        config->Release();
      }
    }
    if (FAILED(filters->AddFilter(grabberFilter, u"Grabber"))) break;
    graph.grabber->SetBufferSamples(0);
    graph.grabber->SetOneShot(0);
    graph.grabber->SetCallback(callback, 1);
    if (FAILED(CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                reinterpret_cast<void**>(&renderer))) ||
        FAILED(filters->AddFilter(renderer, u"NullRenderer")))
      break;
    if (FAILED(graph.builder->SetFiltergraph(filters))) break;
    // The preview pin is tried only when the capture pin cannot be rendered.
    if (FAILED(graph.builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, capture, grabberFilter, renderer)) &&
        FAILED(graph.builder->RenderStream(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video, capture, grabberFilter, renderer)))
      break;
    AM_MEDIA_TYPE connected{};
    if (FAILED(graph.grabber->GetConnectedMediaType(&connected))) break;
    // The header is read below and later by the camera, so a shorter block ends the build. It is
    // freed here because graph.connected does not hold it yet.
    if (!connected.pbFormat || connected.cbFormat < sizeof(VIDEOINFOHEADER)) {
      FreeMediaType(connected);
      break;
    }
    graph.connected = connected;
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(connected.pbFormat);
    graph.width = vih->bmiHeader.biWidth;
    // A negative height marks rows stored top down, so -480 is reported as 480.
    graph.height = vih->bmiHeader.biHeight < 0 ? -vih->bmiHeader.biHeight : vih->bmiHeader.biHeight;
    // A camera that names no frame interval has no rate, not a division by zero.
    graph.fps = vih->AvgTimePerFrame > 0 ? float(10000000.0 / double(vih->AvgTimePerFrame)) : 0.0f;
    ok = true;
  } while (false);
  ReleaseOf(moniker);
  ReleaseOf(renderer);
  ReleaseOf(grabberFilter);
  ReleaseOf(capture);
  ReleaseOf(filters);
  if (!ok) {
    ReleaseCaptureGraph(graph);
    return false;
  }
  out = graph;
  return true;
}
