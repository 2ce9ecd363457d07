#ifndef NEVRA_IPICTURETARGET_H
#define NEVRA_IPICTURETARGET_H

#include <cstdint>

namespace Nevra {

// Where the decoder writes each picture when the window takes pictures in its own pixel format:
// the decoded frame is converted once, straight into the window's buffer at the size it is
// drawn at. Pixels are 32 bits, in memory B, G, R, 0xFF (a little-endian 0xFFRRGGBB).
class IPictureTarget {
public:
    virtual ~IPictureTarget() = default;
    // A buffer for the next picture, whose size would be width x height (the decoder's picture
    // size for the mode); the target may change width and height to the size it draws at.
    // Null skips the picture. Each call that returns a buffer is followed by one EndPicture.
    virtual uint8_t* BeginPicture(int& width, int& height, int& stride) = 0;
    // The buffer of the last BeginPicture is written (written true) or given back unused.
    virtual void EndPicture(bool written) = 0;
};

}  // namespace Nevra

#endif  // NEVRA_IPICTURETARGET_H
