#pragma once
// Finding a widget of a screen by its object name in a test. A missing one ends the test that
// asked with a message that names it (GoogleTest reports the exception and goes on with the next
// test), where dereferencing a null pointer would take the whole test binary down.

#include <QObject>
#include <QString>
#include <stdexcept>
#include <string>

namespace veltrune::testing {

template <class T>
T* child(const QObject* root, const QString& name) {
  T* found = root ? root->findChild<T*>(name) : nullptr;
  if (!found) {
    throw std::runtime_error("no " + std::string(T::staticMetaObject.className()) + " named '" + name.toStdString() +
                             "' under " + (root ? std::string(root->metaObject()->className()) : std::string("nothing")));
  }
  return found;
}

template <class T>
T* child(const QObject* root, const char* name) {
  return child<T>(root, QString::fromUtf8(name));
}

}  // namespace veltrune::testing
