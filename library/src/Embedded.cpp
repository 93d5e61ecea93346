// Placeholder: replaced by the table of embedded resources.
#include "Embedded.h"

const EmbeddedContent* findEmbeddedContent(const std::string&) {
    return nullptr;
}
