#ifndef NEVRA_IDECODERCONTROL_H
#define NEVRA_IDECODERCONTROL_H

namespace Nevra {

// What connection management needs of the video decoder: nothing but a way to stop it
// (a heartbeat time-out ends the cast).
class IDecoderControl {
public:
    virtual ~IDecoderControl() = default;
    virtual int Stop() = 0;
};

}  // namespace Nevra

#endif  // NEVRA_IDECODERCONTROL_H
