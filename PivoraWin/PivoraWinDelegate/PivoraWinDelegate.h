#ifndef PIVORA_WINDELEGATE_H
#define PIVORA_WINDELEGATE_H

class QObject;
class PivoraWinModel;

// Joins the model's signals to the mirror window's slots of the same name, each with its fixed
// connection type. The view is taken as a plain object so that any receiver with those slots fits.
namespace PivoraWinDelegate {
void ConnectSignals(PivoraWinModel* model, QObject* view);
void ConnectFileShareSignals(PivoraWinModel* model, QObject* view);
}  // namespace PivoraWinDelegate

#endif  // PIVORA_WINDELEGATE_H
