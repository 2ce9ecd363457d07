#include "numberedclip.h"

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
        const int inset = (right - left) / 4;
        long sum = 0;
        long count = 0;
        for (int y = strip / 4; y < strip * 3 / 4; ++y) {
            for (int x = left + inset; x < right - inset; ++x) {
                sum += grey(x, y);
                ++count;
            }
        }
        const long level = count > 0 ? sum / count : 128;
        if (level > 192) {
            number |= 1 << k;
        } else if (level >= 64) {
            return -1;
        }
    }
    return number;
}

} // namespace NevraTest
