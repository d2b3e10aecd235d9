#include "ui/text_holder.h"

namespace kestrova {

TextHolder::TextHolder(QString text, QObject *parent) : ChangeNotifier(parent), m_text(std::move(text)) {}

void TextHolder::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    notifyListeners();
}

} // namespace kestrova
