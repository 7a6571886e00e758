// The tour's chapters register themselves; main runs them by number.
//
//   KU_TOUR_CHAPTER(10, "Init hooks") { ...write to std::cout... }
#ifndef KU_TOUR_CHAPTER_HPP
#define KU_TOUR_CHAPTER_HPP

namespace tour {

using chapter_fn = void (*)();
bool add_chapter(int number, const char* title, chapter_fn fn);

}  // namespace tour

#define KU_TOUR_CAT2(a, b) a##b
#define KU_TOUR_CAT(a, b) KU_TOUR_CAT2(a, b)
#define KU_TOUR_CHAPTER(number, title)                                         \
  static void KU_TOUR_CAT(tour_chapter_, number)();                            \
  static const bool KU_TOUR_CAT(tour_registered_, number) =                    \
      ::tour::add_chapter(number, title, &KU_TOUR_CAT(tour_chapter_, number)); \
  static void KU_TOUR_CAT(tour_chapter_, number)()

#endif
