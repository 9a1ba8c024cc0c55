# End-to-end tests of the real launcher: setup media, registry states, Windows versions and
# languages, watched from outside. Every run takes the launcher's mutex and the service key,
# which are machine-wide, so these tests hold both locks. TARNWICK_E2E_LAUNCHER in the
# environment runs them against another copy of the launcher.

# Media, registry states and one watched launcher run; also used by the release's medium test,
# which names its launcher through TARNWICK_E2E_LAUNCHER in the environment.
add_library(launcher_e2e_support STATIC ${CMAKE_CURRENT_LIST_DIR}/launcher_e2e_support.cpp)
target_include_directories(launcher_e2e_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(launcher_e2e_support PUBLIC tarnwick_testsupport)
add_dependencies(launcher_e2e_support stand_in_installer TarnwickSetup)

tarnwick_add_gtest(launcher_e2e_test ${CMAKE_CURRENT_LIST_DIR}/launcher_e2e_test.cpp)
target_link_libraries(launcher_e2e_test PRIVATE launcher_e2e_support)
# The partly translated builds of the launcher (launcher/tests): Japanese strings taken out.
add_dependencies(launcher_e2e_test TarnwickSetup_ja_partial TarnwickSetup_ja_no_messages)

# English and Japanese systems are two runs of the same program under different locales.
tarnwick_add_wine_test(NAME launcher_e2e
  COMMAND launcher_e2e_test --gtest_filter=-*LauncherJapanese*:*MixedLanguage*
  LOCKS service_registry launcher_mutex drive_t_root
  ENVIRONMENT LANG=C.UTF-8 LC_ALL=C.UTF-8
  TIMEOUT 240)
tarnwick_add_wine_test(NAME launcher_e2e_japanese
  COMMAND launcher_e2e_test --gtest_filter=*LauncherJapanese*
  LOCKS service_registry launcher_mutex
  ENVIRONMENT LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8
  TIMEOUT 120)
# A Japanese display language over ANSI code pages that cannot carry every Japanese text:
# Western 1252, Korean 949 (no U+30FC), Traditional Chinese 950 (no kana), Cyrillic 1251.
foreach(_mixed "1252;C" "949;ko_KR" "950;zh_TW" "1251;ru_RU")
  list(GET _mixed 0 _cp)
  list(GET _mixed 1 _locale)
  if(_cp STREQUAL "1252")
    set(_name launcher_e2e_mixed_language)
  else()
    set(_name launcher_e2e_mixed_language_${_cp})
  endif()
  tarnwick_add_wine_test(NAME ${_name}
    COMMAND launcher_e2e_test --gtest_filter=*MixedLanguage*
    LOCKS service_registry launcher_mutex
    ENVIRONMENT LANG=${_locale}.UTF-8 LC_ALL= LC_MESSAGES=ja_JP.UTF-8 TARNWICK_E2E_CODE_PAGE=${_cp}
    TIMEOUT 120)
endforeach()
