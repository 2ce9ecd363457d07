#ifndef NEVRA_ISAVEFOLDER_H
#define NEVRA_ISAVEFOLDER_H

#include <string>

namespace Nevra {

// What the file-transfer manager needs of the library facade: the folder that receives files,
// and the folder used when the user chose none (the desktop), which may not exist yet.
class ISaveFolder {
public:
    virtual ~ISaveFolder() = default;
    virtual std::string GetFileStorePath() = 0;
    virtual std::string GetDefaultStorePath() = 0;
};

}  // namespace Nevra

#endif  // NEVRA_ISAVEFOLDER_H
