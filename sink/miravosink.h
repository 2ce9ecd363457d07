#ifndef MIRAVO_MIRAVOSINK_H
#define MIRAVO_MIRAVOSINK_H

// Everything a user of libMiravoSink needs.
#include "dravoauth.h"
#include "imiravolistener.h"
#include "imiravoservice.h"
#include "logfunctiongroup.h"
#include "remotectrlevent.h"
#include "sinkrecords.h"

#endif
