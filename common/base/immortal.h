// Storage for objects that are built with their owner and never destroyed.
// Pooled objects whose threads run for the life of the process live in one,
// so that static destruction at process exit cannot pull an object (and its
// virtual table) from under a thread that still uses it.
#pragma once

#include <new>
#include <utility>

template <class T>
class CImmortal {
public:
    template <class... A>
    explicit CImmortal(A&&... args)
    {
        new (&m_value) T(std::forward<A>(args)...);
    }
    ~CImmortal() {}
    CImmortal(const CImmortal&) = delete;
    CImmortal& operator=(const CImmortal&) = delete;

    T& Get() { return m_value; }

private:
    union {
        T m_value;
    };
};

template <class T, int N>
class CImmortalArray {
public:
    CImmortalArray()
    {
        for (int i = 0; i < N; ++i)
            new (&m_items[i]) T();
    }
    ~CImmortalArray() {}
    CImmortalArray(const CImmortalArray&) = delete;
    CImmortalArray& operator=(const CImmortalArray&) = delete;

    T (&Get())[N] { return m_items; }

private:
    union {
        T m_items[N];
    };
};
