#ifndef NEVRA_IKEYFRAMEREQUEST_H
#define NEVRA_IKEYFRAMEREQUEST_H

namespace Nevra {

// What the decoder needs of the cast session: a way to ask the phone for a key frame
// after a frame it could not use.
class IKeyFrameRequest {
public:
    virtual ~IKeyFrameRequest() = default;
    virtual int RequestKeyFrame() = 0;
};

}  // namespace Nevra

#endif  // NEVRA_IKEYFRAMEREQUEST_H
