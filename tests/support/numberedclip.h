#ifndef NEVRA_TEST_NUMBEREDCLIP_H
#define NEVRA_TEST_NUMBEREDCLIP_H

#include <functional>
#include <string>

namespace NevraTest {

// The number that a frame of a numbered clip (numberedclip.sh) carries, read off a picture of
// WIDTH x HEIGHT at the size it is drawn: ten blocks along the top eighth, block k white for
// bit k. GREY gives the brightness (0-255) at a point. -1 when a block is neither clearly black
// nor clearly white (no frame of the clip).
int FrameNumber(int width, int height, const std::function<int(int x, int y)>& grey);

// Makes DIR/NAME.h264, a numbered clip of FRAMES frames at FPS (BFRAMES B-frames in a row, a key
// frame every KEYINTERVAL frames, and X264PARAMS, x264's own settings, over the others), and gives
// its path; throws std::runtime_error when it could not be made. Without REORDERHINT its parameter
// sets do not say how many pictures a decoder must hold back.
std::string MakeNumberedClip(const std::string& dir, const std::string& name, int width,
                             int height, int frames, int fps, int bFrames, int keyInterval,
                             const std::string& x264Params = "", bool reorderHint = true);

} // namespace NevraTest

#endif
