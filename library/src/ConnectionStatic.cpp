// Placeholder: replaced by static file serving.
#include "Connection.h"

namespace kestrune {

bool Connection::sendStaticData() {
    return send404();
}

}  // namespace kestrune
