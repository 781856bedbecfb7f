// The agent's framebuffer: pixels of an X window in a shared-memory segment that the server core
// reads, filled from the X server on request.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>

#include <memory>

#include "base/plat/unix/SharedMem.h"
#include "base/rfb/PixelBuffer.h"
#include "base/rfb/Region.h"
#include "uilibs/tx/ColourMapX11.h"
#include "uilibs/tx/XDisplay.h"

namespace tx {

// Filled in one of three ways, chosen once when the buffer is built:
//   shared pixmap: the X server copies into a pixmap over the System V segment (XCopyArea per
//                  rectangle, one round trip per grab);
//   shared image:  one XShmGetImage of the whole buffer into the System V segment, whatever the
//                  region;
//   plain image:   without MIT-SHM, XGetSubImage per rectangle into a POSIX segment.
// The segment holds bytesPerLine() * height() bytes; the stride is the width rounded up to the
// server's scanline pad. The segment is removed when the buffer goes, or when the X connection
// is lost.
class PixelBufferX11 : public rfb::FullFramePixelBuffer, private ConnectionLossCallback {
public:
  // rect is the area of window to capture, an empty rect the whole window. shmPerms, when not
  // null, gives the owner, group and mode of a System V segment. The pixels start as zeros.
  PixelBufferX11(Window window, const ipc_perm* shmPerms, const rfb::Rect& rect);
  ~PixelBufferX11() override;

  // Copies region (window coordinates) from the X server into the buffer. A region of more than
  // _MaxGrabRects rectangles is grabbed as its bounding box; nothing outside grabClip (when set)
  // or outside the buffer is grabbed. X errors are logged, never thrown.
  void grabRegion(const rfb::Region& region) override;
  // Never null while the buffer lives.
  plat::SharedMem* getSharedMem() override { return shm.get(); }

  int bytesPerLine() const { return stride * bytesPerPixel(); }

  // Area outside which nothing is grabbed; empty means no limit.
  rfb::Region grabClip;

protected:
  // With shmPixmapAllowed false a server's shared pixmaps are left unused, so that the shared
  // image can be exercised on servers that offer both.
  PixelBufferX11(Window window, const ipc_perm* shmPerms, const rfb::Rect& rect,
                 bool shmPixmapAllowed);

private:
  void allocate(const ipc_perm* shmPerms, bool shmPixmapAllowed);
  void allocateShm(const ipc_perm* shmPerms, bool shmPixmapAllowed);
  bool useShmPixmap();
  void connectionLost() override;

  Window window;
  Visual* visual;
  int scanlinePad = 0;
  std::unique_ptr<ColourMapX11> ownColourMap;
  XImage* image = nullptr;
  Pixmap shmPixmap = 0;
  GC gc = nullptr;
  std::unique_ptr<XShmSegmentInfo> shmInfo;
  std::unique_ptr<plat::SharedMem> shm;
};

} // namespace tx
