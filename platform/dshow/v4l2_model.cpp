// V4L2 capture nodes: YUYV as YUY2, MJPEG as MJPG, sizes and intervals
// enumerated, the format set by S_FMT and S_PARM, mmap streaming with poll
// time-outs; ENODEV is an unplugged camera. Every system call goes through
// the seam, so tests can put a fake device behind it.
#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <numeric>

#include "platform/dshow/camera_model.h"
#include "platform/dshow/device.h"

namespace ds {
namespace {

// Finds V4L2 cameras, describes their sizes and intervals as capture types, and streams frames
// from memory-mapped buffers. V4l2Devices probes each node by opening it, reading its formats and
// closing it again, so a device holds a path and types but no descriptor. Opening a device opens
// the node afresh and gives the descriptor to a stream, which sets the format, maps and queues
// buffers and starts capture. The stream keeps its own copy of the seam, so the descriptor is
// closed through the same implementation that opened it.
std::vector<std::string> RealNodes() {
  std::vector<std::string> nodes;
  DIR* dev = opendir("/dev");
  if (!dev) return nodes;
  while (dirent* e = readdir(dev)) {
    if (std::strncmp(e->d_name, "video", 5) == 0) nodes.push_back(std::string("/dev/") + e->d_name);
  }
  closedir(dev);
  // readdir promises no order, and V4l2Devices keeps the first node it meets of each camera, so
  // sorting makes that choice repeatable. The order is by text: video10 comes before video2.
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}
int RealOpen(const char* path, int flags) { return ::open(path, flags | O_CLOEXEC); }
// Repeats a call that a signal interrupted, so callers need no EINTR handling of their own for it.
int RealIoctl(int fd, unsigned long request, void* argument) {
  int r;
  do {
    r = ::ioctl(fd, request, argument);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Filled by position, so the order here must follow the members of V4l2Seam.
const V4l2Seam kReal = {RealNodes, RealOpen, ::close, RealIoctl, ::mmap, ::munmap, ::poll};
// Only the pointer is atomic. The seam behind it is copied without a lock, so it must stay alive
// and unchanged while installed.
std::atomic<const V4l2Seam*> g_seam{&kReal};

// The installed seam with the real call wherever it leaves a gap.
V4l2Seam Seam() {
  V4l2Seam s = *g_seam.load();
  if (!s.listNodes) s.listNodes = kReal.listNodes;
  if (!s.open) s.open = kReal.open;
  if (!s.close) s.close = kReal.close;
  if (!s.ioctl) s.ioctl = kReal.ioctl;
  if (!s.mmap) s.mmap = kReal.mmap;
  if (!s.munmap) s.munmap = kReal.munmap;
  if (!s.poll) s.poll = kReal.poll;
  return s;
}

// GUID_NULL marks a format that Probe skips.
GUID SubtypeOfPixelFormat(uint32_t pixelformat) {
  if (pixelformat == V4L2_PIX_FMT_YUYV) return MEDIASUBTYPE_YUY2;
  if (pixelformat == V4L2_PIX_FMT_MJPEG || pixelformat == V4L2_PIX_FMT_JPEG) return MEDIASUBTYPE_MJPG;
  return GUID_NULL;
}

// Turns seconds per frame into 100 ns units, rounded to the nearest: 1/30 gives 333333 and
// 1001/30000 gives 333667. A zero denominator gives 0, meaning no interval.
REFERENCE_TIME Interval(const v4l2_fract& f) {
  return f.denominator ? REFERENCE_TIME(10000000.0 * f.numerator / f.denominator + 0.5) : 0;
}

std::u16string Wide(const char* text) {
  std::u16string out;
  // Each byte becomes one character, with no UTF-8 decoding. Reading through unsigned char keeps
  // bytes above 127 from being sign-extended.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) out += char16_t(*p);
  return out;
}

struct Buffer {
  // MAP_FAILED marks a buffer that was never mapped, so the destructor can clean up after a Start
  // that stopped halfway.
  void* start = MAP_FAILED;
  size_t length = 0;
};

// Owns the descriptor from construction on, so when Start fails, destroying the stream is all the
// cleanup needed.
class V4l2Stream : public CameraStream {
 public:
  V4l2Stream(V4l2Seam seam, int fd) : m_seam(seam), m_fd(fd) {}
  ~V4l2Stream() override {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Capture stops before the buffers are unmapped, as the driver may still be filling them. The
    // result is ignored because streaming may never have started.
    m_seam.ioctl(m_fd, VIDIOC_STREAMOFF, &type);
    for (Buffer& b : m_buffers) {
      if (b.start != MAP_FAILED) m_seam.munmap(b.start, b.length);
    }
    m_seam.close(m_fd);
  }

  // The order matters: format and rate are set before buffers are requested, since the buffer size
  // depends on the format, and streaming starts once the buffers are queued.
  bool Start(uint32_t pixelformat, int32_t width, int32_t height, REFERENCE_TIME interval) {
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = uint32_t(width);
    format.fmt.pix.height = uint32_t(height);
    format.fmt.pix.pixelformat = pixelformat;
    format.fmt.pix.field = V4L2_FIELD_ANY;
    if (m_seam.ioctl(m_fd, VIDIOC_S_FMT, &format) < 0) return false;
    // The driver may pick another size; the graph was connected for this one.
    if (format.fmt.pix.width != uint32_t(width) || format.fmt.pix.height != uint32_t(height) ||
        format.fmt.pix.pixelformat != pixelformat)
      return false;
    m_pixelformat = pixelformat;
    // Two bytes per pixel, so 640 x 480 needs 614400. Read applies this to YUYV alone, as the
    // length of an MJPEG frame varies.
    m_frameBytes = size_t(width) * height * 2;
    if (interval > 0) {
      v4l2_streamparm parm{};
      parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      // Whole rates as 1/n (10000000 / fps truncates them), others as they are.
      const double fps = 10000000.0 / double(interval);
      const double whole = std::round(fps);
      // The tolerance is 0.1 percent: 333333 works out at about 30.00003 and is sent as 1/30.
      // Requiring at least 1 keeps very slow rates, which round to 0, from becoming 1/0.
      if (whole >= 1.0 && std::fabs(fps - whole) < 0.001 * whole) {
        parm.parm.capture.timeperframe = v4l2_fract{1, uint32_t(whole)};
      } else {
        // Reduces the fraction: 800000, or 12.5 frames a second, shares the factor 400000 with
        // 10000000 and becomes 2/25.
        const int64_t g = std::gcd(int64_t(interval), int64_t(10000000));
        parm.parm.capture.timeperframe = v4l2_fract{uint32_t(interval / g), uint32_t(10000000 / g)};
      }
      m_seam.ioctl(m_fd, VIDIOC_S_PARM, &parm);  // a camera without rate control keeps its own
    }
    v4l2_requestbuffers request{};
    request.count = 4;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    // The driver writes back how many buffers it granted, which may not be 4, so the code below
    // goes by the returned count.
    if (m_seam.ioctl(m_fd, VIDIOC_REQBUFS, &request) < 0 || request.count < 1) return false;
    m_buffers.resize(request.count);
    for (uint32_t i = 0; i < request.count; ++i) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      b.index = i;
      if (m_seam.ioctl(m_fd, VIDIOC_QUERYBUF, &b) < 0) return false;
      m_buffers[i].length = b.length;
      m_buffers[i].start = m_seam.mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, b.m.offset);
      if (m_buffers[i].start == MAP_FAILED) return false;
      // The driver can fill only queued buffers, so each one is handed over before streaming
      // starts.
      if (m_seam.ioctl(m_fd, VIDIOC_QBUF, &b) < 0) return false;
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    return m_seam.ioctl(m_fd, VIDIOC_STREAMON, &type) == 0;
  }

  ReadResult Read(std::vector<uint8_t>& frame, int timeoutMs) override {
    pollfd p{m_fd, POLLIN, 0};
    const int ready = m_seam.poll(&p, 1, timeoutMs);
    // A signal during the wait counts as a time-out, so the caller can simply read again.
    if (ready < 0) return errno == EINTR ? ReadResult::Timeout : ReadResult::Unplugged;
    if (ready == 0) return ReadResult::Timeout;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return ReadResult::Unplugged;
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    // The node is opened non-blocking, so EAGAIN means that no filled buffer was there after all.
    if (m_seam.ioctl(m_fd, VIDIOC_DQBUF, &b) < 0) return errno == EAGAIN ? ReadResult::Timeout : ReadResult::Unplugged;
    ReadResult result = ReadResult::Timeout;
    // Takes a frame only if its index and length fit the mapping, the driver flagged no error and,
    // for YUYV, it is complete. A 640 x 480 YUYV frame of 600000 bytes falls short of 614400 and
    // is reported as a time-out.
    if (b.index < m_buffers.size() && b.bytesused <= m_buffers[b.index].length && !(b.flags & V4L2_BUF_FLAG_ERROR) &&
        (m_pixelformat != V4L2_PIX_FMT_YUYV || b.bytesused >= m_frameBytes)) {
      const auto* start = static_cast<const uint8_t*>(m_buffers[b.index].start);
      frame.assign(start, start + b.bytesused);
      result = ReadResult::Frame;
    }
    // The buffer goes back even when its frame was dropped, or the driver would run out of
    // buffers. This comes after the copy, because the driver may overwrite the buffer once it is
    // queued. If the camera has gone by now, Unplugged replaces the result.
    if (m_seam.ioctl(m_fd, VIDIOC_QBUF, &b) < 0 && errno == ENODEV) return ReadResult::Unplugged;
    return result;
  }

 private:
  V4l2Seam m_seam;
  int m_fd;
  uint32_t m_pixelformat = 0;
  size_t m_frameBytes = 0;
  std::vector<Buffer> m_buffers;
};

class V4l2Device : public CameraDevice {
 public:
  V4l2Device(std::string node, std::vector<CaptureType> types, std::vector<uint32_t> pixelformats)
      : m_node(std::move(node)), m_types(std::move(types)), m_pixelformats(std::move(pixelformats)) {}

  std::vector<CaptureType> Types() override { return m_types; }

  std::unique_ptr<CameraStream> Open(const CaptureType& type, REFERENCE_TIME interval) override {
    uint32_t pixelformat = 0;
    for (size_t i = 0; i < m_types.size(); ++i) {
      // The loop runs on after a match, so the last one decides. This matters when a camera lists
      // one size as both MJPEG and JPEG, which share the MJPG subtype.
      if (IsEqualGUID(m_types[i].subtype, type.subtype) && m_types[i].width == type.width &&
          m_types[i].height == type.height)
        pixelformat = m_pixelformats[i];
    }
    if (!pixelformat) return nullptr;
    const V4l2Seam seam = Seam();
    // Non-blocking, so that waiting happens in poll, where the time-out applies.
    const int fd = seam.open(m_node.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) return nullptr;
    auto stream = std::make_unique<V4l2Stream>(seam, fd);
    if (!stream->Start(pixelformat, type.width, type.height, interval > 0 ? interval : type.interval)) return nullptr;
    return stream;
  }

  // Lists the nodes afresh on each call and compares names, without opening the device.
  bool Present() override {
    const auto nodes = Seam().listNodes();
    return std::find(nodes.begin(), nodes.end(), m_node) != nodes.end();
  }

 private:
  std::string m_node;
  std::vector<CaptureType> m_types;
  // Runs parallel to m_types: entry i is the pixel format behind type i. AddSize appends to both
  // lists together to keep them in step.
  std::vector<uint32_t> m_pixelformats;
};

// The capture types of one size of one pixel format.
void AddSize(const V4l2Seam& seam, int fd, uint32_t pixelformat, uint32_t w, uint32_t h, std::vector<CaptureType>& types,
             std::vector<uint32_t>& formats) {
  CaptureType t;
  t.subtype = SubtypeOfPixelFormat(pixelformat);
  t.width = int32_t(w);
  t.height = int32_t(h);
  t.bits = 16;
  v4l2_frmivalenum ival{};
  ival.pixel_format = pixelformat;
  ival.width = w;
  ival.height = h;
  for (ival.index = 0; seam.ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &ival) == 0; ++ival.index) {
    if (ival.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      t.intervals.push_back(Interval(ival.discrete));
    } else {
      // A range comes as a single entry, so its two ends are recorded and the enumeration stops.
      t.intervals.push_back(Interval(ival.stepwise.min));
      t.intervals.push_back(Interval(ival.stepwise.max));
      break;
    }
  }
  if (!t.intervals.empty()) {
    // The shortest interval, the fastest rate, becomes the type's own, which Open uses when the
    // caller asks for none.
    t.interval = *std::min_element(t.intervals.begin(), t.intervals.end());
    t.maxInterval = *std::max_element(t.intervals.begin(), t.intervals.end());
  }
  types.push_back(t);
  formats.push_back(pixelformat);
}

// Returns null when the node cannot be opened or lacks capture or streaming. A capture node
// without a supported format still yields a device, with no types.
std::shared_ptr<CameraDevice> Probe(const V4l2Seam& seam, const std::string& node) {
  const int fd = seam.open(node.c_str(), O_RDWR | O_NONBLOCK);
  if (fd < 0) return nullptr;
  std::shared_ptr<CameraDevice> device;
  v4l2_capability cap{};
  if (seam.ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
    // The general field covers the whole physical device, while device_caps covers this node.
    // Going by the former, a camera's metadata node could pass for a capture node.
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if ((caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING)) {
      std::vector<CaptureType> types;
      std::vector<uint32_t> formats;
      v4l2_fmtdesc desc{};
      desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      for (desc.index = 0; seam.ioctl(fd, VIDIOC_ENUM_FMT, &desc) == 0; ++desc.index) {
        if (IsEqualGUID(SubtypeOfPixelFormat(desc.pixelformat), GUID_NULL)) continue;
        v4l2_frmsizeenum size{};
        size.pixel_format = desc.pixelformat;
        for (size.index = 0; seam.ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
          if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            AddSize(seam, fd, desc.pixelformat, size.discrete.width, size.discrete.height, types, formats);
          } else {
            // For a range of sizes, only the smallest and the largest are offered.
            AddSize(seam, fd, desc.pixelformat, size.stepwise.min_width, size.stepwise.min_height, types, formats);
            AddSize(seam, fd, desc.pixelformat, size.stepwise.max_width, size.stepwise.max_height, types, formats);
            break;
          }
        }
      }
      auto d = std::make_shared<V4l2Device>(node, std::move(types), std::move(formats));
      // A driver that leaves the bus empty gets the node path as its identity instead.
      const char* bus = reinterpret_cast<const char*>(cap.bus_info);
      // The bus position names the camera across plugs and node numbers.
      d->identity = u"v4l2:" + Wide(*bus ? bus : node.c_str());
      d->name = Wide(reinterpret_cast<const char*>(cap.card));
      d->devicePath = Wide(node.c_str());
      device = d;
    }
  }
  seam.close(fd);
  return device;
}

}  // namespace

// Null restores the real calls. Streams already open go on with the copy they were given.
void SetV4l2Seam(const V4l2Seam* seam) { g_seam.store(seam ? seam : &kReal); }

std::vector<std::shared_ptr<CameraDevice>> V4l2Devices() {
  const V4l2Seam seam = Seam();
  std::vector<std::shared_ptr<CameraDevice>> devices;
  for (const std::string& node : seam.listNodes()) {
    if (auto d = Probe(seam, node)) {
      // Several nodes of one camera (capture and metadata) share a bus: the first capture node wins.
      bool seen = false;
      for (const auto& other : devices) seen |= other->identity == d->identity;
      if (!seen) devices.push_back(std::move(d));
    }
  }
  return devices;
}

}  // namespace ds
