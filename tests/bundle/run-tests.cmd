@echo off
rem Runs every test program of this bundle (bin\, listed in tests.txt) and writes each one's
rem results as JUnit XML to the results folder (the first argument; default: results\ beside this
rem file). Prints one line per program and a closing count of the test cases; exits 0 only
rem when nothing failed. Needs nothing but cmd.exe and what Windows 7 and later ship.
setlocal EnableExtensions DisableDelayedExpansion

set "BUNDLE=%~dp0"
set "RESULTS=%~f1"
if "%~1"=="" set "RESULTS=%BUNDLE%results"
if not exist "%RESULTS%\" mkdir "%RESULTS%"
if not exist "%RESULTS%\" (
  echo run-tests: cannot make the results folder "%RESULTS%"
  exit /b 2
)
if not exist "%BUNDLE%tests.txt" (
  echo run-tests: "%BUNDLE%tests.txt" is missing
  exit /b 2
)

set "FIND=%SystemRoot%\System32\find.exe"
set /a PASSED=0, FAILED=0, SKIPPED=0
for /f "usebackq delims=" %%p in ("%BUNDLE%tests.txt") do call :run "%%p"

echo.
echo %PASSED% passed, %FAILED% failed, %SKIPPED% skipped
echo Results: "%RESULTS%"
if %FAILED% gtr 0 exit /b 1
exit /b 0

rem :run NAME.exe - one program: its console output to NAME.log, its results to NAME.xml,
rem its counts taken from the XML.
:run
set "NAME=%~n1"
set "LOG=%RESULTS%\%~n1.log"
set "XML=%RESULTS%\%~n1.xml"
if exist "%XML%" del "%XML%"
rem The program starts in its own folder, where its helpers are.
pushd "%BUNDLE%bin"
"%BUNDLE%bin\%~1" "--gtest_output=xml:%XML%" >"%LOG%" 2>&1
set "CODE=%ERRORLEVEL%"
popd

rem The counts of the cases, summed over the test suites of its XML (a case that is neither
rem failed, skipped nor disabled passed). The system's own find, not another one on the PATH.
set /a T=0, F=0, D=0, S=0
if exist "%XML%" for /f "tokens=1,5,7,9,11 delims== " %%a in ('%FIND% "<testsuite " ^< "%XML%"') do (
  if "%%a"=="<testsuite" set /a T+=%%~b, F+=%%~c, D+=%%~d, S+=%%~e
)
rem A program that left no XML, or ended with an error its counts do not show
rem (a crash, a failure outside the tests), counts as one failed case.
if %CODE% neq 0 if %F% equ 0 set /a F=1
if not exist "%XML%" if %F% equ 0 set /a F=1
set /a P=T-F-D-S
if %P% lss 0 set /a P=0
set /a PASSED+=P, FAILED+=F, SKIPPED+=S

set "VERDICT=ok  "
if %F% gtr 0 set "VERDICT=FAIL"
echo %VERDICT% %NAME%: %P% passed, %F% failed, %S% skipped (exit code %CODE%)
exit /b 0
