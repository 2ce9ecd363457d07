#ifndef NEVRA_TEST_NUMBEREDCLIP_H
#define NEVRA_TEST_NUMBEREDCLIP_H

#include <functional>

namespace NevraTest {

// The number that a frame of a numbered clip (numberedclip.sh) carries, read off a picture of
// WIDTH x HEIGHT at the size it is drawn: ten blocks along the top eighth, block k white for
// bit k. GREY gives the brightness (0-255) at a point. -1 when a block is neither clearly black
// nor clearly white (no frame of the clip).
int FrameNumber(int width, int height, const std::function<int(int x, int y)>& grey);

} // namespace NevraTest

#endif
