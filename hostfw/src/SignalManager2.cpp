#include "kivhost/SignalManager2.h"

template <>
boost::shared_ptr<Framework::SignalManager2>& SingletonT<Framework::SignalManager2>::getInstance() {
    // Never destroyed: signals held by modules may go after this library's
    // static destructors have run.
    static boost::shared_ptr<Framework::SignalManager2>* instance =
        new boost::shared_ptr<Framework::SignalManager2>(new Framework::SignalManager2());
    return *instance;
}
