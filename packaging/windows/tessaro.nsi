; Tessaro's per-user installer: no administrator rights, everything under the
; user's own folders and registry hive. Built on Linux by makensis:
;   makensis -DVERSION=1.0.0 -DSOURCE_DIR=<install tree> -DOUTFILE=<setup.exe> -DICON=<icon.ico> tessaro.nsi
; Silent install: setup.exe /S [/STARTUP] [/D=<folder>]  (/STARTUP: start with Windows)
; Silent uninstall: uninstall.exe /S [/PURGE]  (/PURGE: also remove the data folder)
; x64 like the program (and wine64 runs no 32-bit installer).
Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh
!include WordFunc.nsh

!define PRODUCT "Tessaro"
!define PUBLISHER "Vormant"
!define EXE "tessaro.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tessaro"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define SCHEME_KEY "Software\Classes\tessaro"
; Where the program keeps settings.json and what else is the user's (older versions: also the web view's data).
!define DATA_FOLDER "$APPDATA\com.vormant.tessaro"
; The web view's profile: machine-local, the engine's own state, nothing of the user's.
!define LOCAL_DATA_FOLDER "$LOCALAPPDATA\com.vormant.tessaro"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT} now"

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "LegalCopyright" "Copyright ${PUBLISHER}"

; A running Tessaro holds its files open: it must be quit first. It holds
; the mutex of its single-instance guard, "Local\<bundle id>.<user name>".
!macro WAIT_UNTIL_TESSARO_QUITS
  System::Call 'advapi32::GetUserNameW(w .r1, *i 257) i .r0'
  ${If} $0 == 0
    StrCpy $1 "unknown"
  ${EndIf}
  ${WordReplace} $1 "\" "_" "+" $1
  ${Do}
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "Local\com.vormant.tessaro.$1") p .r2'
    ${If} $2 == 0
      ${Break}
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r2)'
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} is running. Choose Quit in its tray menu, then Retry." /SD IDCANCEL IDRETRY +2
    Abort
  ${Loop}
!macroend

Function .onInit
  SetShellVarContext current
  !insertmacro WAIT_UNTIL_TESSARO_QUITS
FunctionEnd

Function un.onInit
  SetShellVarContext current
  !insertmacro WAIT_UNTIL_TESSARO_QUITS
FunctionEnd

Section "${PRODUCT}" SecProgram
  SectionIn RO
  SetOutPath "$INSTDIR"
  File /r "${SOURCE_DIR}/*"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; Off unless chosen (or /STARTUP in a silent install).
Section /o "Start ${PRODUCT} with Windows" SecStartup
  WriteRegStr HKCU "${RUN_KEY}" "${PRODUCT}" '"$INSTDIR\${EXE}"'
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecProgram} "The program, its Node.js runtime and the rendering server."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecStartup} "Start ${PRODUCT} in the notification area when you sign in."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Section "-startup flag"
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/STARTUP" $1
  ${IfNot} ${Errors}
    WriteRegStr HKCU "${RUN_KEY}" "${PRODUCT}" '"$INSTDIR\${EXE}"'
  ${EndIf}
SectionEnd

Section "Uninstall"
  ; Only what the installer put there: the folder may hold other things.
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\node.exe"
  Delete "$INSTDIR\WebView2Loader.dll"
  RMDir /r "$INSTDIR\resources"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"

  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  DeleteRegKey HKCU "${SCHEME_KEY}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  RMDir /r "${LOCAL_DATA_FOLDER}\WebView2"
  RMDir "${LOCAL_DATA_FOLDER}"

  ; The data folder holds the user's settings: asked, and kept by a silent
  ; uninstall unless /PURGE is given.
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/PURGE" $1
  ${If} ${Errors}
    MessageBox MB_YESNO|MB_ICONQUESTION "Also remove ${PRODUCT}'s settings and data?$\r$\n$\r$\n${DATA_FOLDER}" /SD IDNO IDNO keep_data
  ${EndIf}
  RMDir /r "${DATA_FOLDER}"
  keep_data:
SectionEnd
