/*
 * Gathers the addresses of the shared instances as this library's own code resolves them, so that
 * a caller can compare them with those it gets itself.
 */
#include "probe.h"

#include "diroperator.h"
#include "iniparser.h"
#include "logger.h"
#include "utils.h"

extern "C" ProbeView ProbeFromLibrary()
{
    ProbeView view {};
    view.logger = Singleton<Nevra::Logger>::GetInstance();
    view.dirOperator = &SingletonNew<Nevra::DirOperator>::GetInstance();
    view.counter = Singleton<ProbeCounter>::GetInstance();
    view.counterNew = &SingletonNew<ProbeCounter>::GetInstance();
    view.iniParser = &Nevra::Config::IniParser::GetInstance();
    // Copied by value, so it shows the pid at the time of the call.
    view.tavliodPid = Nevra::g_tavliodPid;
    return view;
}
