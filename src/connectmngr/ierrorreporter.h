#ifndef NEVRA_IERRORREPORTER_H
#define NEVRA_IERRORREPORTER_H

namespace Nevra {

// Where the control channel reports the phone's end of the cast (the discovery service's OnError).
class IErrorReporter {
public:
    virtual ~IErrorReporter() = default;
    virtual void OnError(int code) = 0;
};

}  // namespace Nevra

#endif  // NEVRA_IERRORREPORTER_H
