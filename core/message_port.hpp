#pragma once
// Where the workbook writers report their failures: a message box of the caller's
// toolkit, the terminal, or a recorder in tests.
#include <string>

namespace mirukare::core {

enum class MessageKind { Info, Warning, Error };

class MessagePort {
public:
    virtual ~MessagePort() = default;
    virtual void show_message(const std::string& title, const std::string& text,
                              MessageKind kind) = 0;
};

}  // namespace mirukare::core
