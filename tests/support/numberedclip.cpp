/*
 * Makes clips whose frames carry their number as black and white blocks, and reads that number
 * back from a picture. MakeNumberedClip has a shell script write the clip; FrameNumber averages
 * the middle of each block and turns the levels into bits.
 */
#include "numberedclip.h"

#include <stdexcept>

#include "testutils.h"

namespace NevraTest {

int FrameNumber(int width, int height, const std::function<int(int x, int y)>& grey)
{
    constexpr int BITS = 10;
    const int strip = height / 8;
    int number = 0;
    for (int k = 0; k < BITS; ++k) {
        // The middle of the block, away from the edges that scaling blurs.
        const int left = k * width / BITS;
        const int right = (k + 1) * width / BITS;
        // At a width of 640, block 1 spans 64 to 127 and is sampled from 80 to 111.
        const int inset = (right - left) / 4;
        long sum = 0;
        long count = 0;
        for (int y = strip / 4; y < strip * 3 / 4; ++y) {
            for (int x = left + inset; x < right - inset; ++x) {
                sum += grey(x, y);
                ++count;
            }
        }
        // A picture too small to give any sample gets 128, which the range check below rejects.
        const long level = count > 0 ? sum / count : 128;
        // White blocks 0 and 2 with the rest black give 1 + 4 = 5; a level from 64 to 192 rejects
        // the whole frame.
        if (level > 192) {
            number |= 1 << k;
        } else if (level >= 64) {
            return -1;
        }
    }
    return number;
}

std::string MakeNumberedClip(const std::string& dir, const std::string& name, int width,
                             int height, int frames, int fps, int bFrames, int keyInterval,
                             const std::string& x264Params, bool reorderHint)
{
    std::string path = dir + "/" + name + ".h264";
    int status = -1;
    // The empty word keeps x264Params in ninth place. Single quotes protect spaces, so neither the
    // path nor the settings may contain a single quote.
    RunCommand("bash '" NEVRA_SOURCE_DIR "/tests/support/numberedclip.sh' '" + path + "' " +
                   std::to_string(width) + " " + std::to_string(height) + " " +
                   std::to_string(frames) + " " + std::to_string(fps) + " " +
                   std::to_string(bFrames) + " " + std::to_string(keyInterval) +
                   " '' '" + x264Params + "'" + (reorderHint ? "" : " no-reorder-hint"),
               &status);
    if (status != 0) {
        throw std::runtime_error("could not make the numbered clip " + path);
    }
    return path;
}

} // namespace NevraTest
