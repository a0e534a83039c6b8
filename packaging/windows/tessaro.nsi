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
; the mutex of its single-instance guard, named from the account's SID and
; the session: "Local\<bundle id>.<SID>.<session id>". ${un} is "" in the
; installer and "un." in the uninstaller (each has its own functions).
!macro WAIT_UNTIL_TESSARO_QUITS un
  Call ${un}UserSid
  System::Call 'kernel32::GetCurrentProcessId() i .r1'
  System::Call 'kernel32::ProcessIdToSessionId(i r1, *i .r2) i .r3'
  ${If} $0 != ""
  ${AndIf} $3 <> 0
    StrCpy $1 "Local\com.vormant.tessaro.$0.$2"
    ${Do}
      System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w r1) p .r2'
      ${If} $2 == 0
        ${Break}
      ${EndIf}
      System::Call 'kernel32::CloseHandle(p r2)'
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} is running. Choose Quit in its tray menu, then Retry." /SD IDCANCEL IDRETRY +2
      Abort
    ${Loop}
  ${EndIf}
!macroend

;- A folder of the user's choosing is made private to the user.
; The default folder lies in the user's own profile, where only the user (and
; the system and administrators) may write. A folder chosen elsewhere, such as
; C:\Tessaro, would inherit what its parent grants: on C:\ every signed-in
; account may change what is created below, so another account could replace
; tessaro.exe, node.exe or server.cjs, which then run as this user. Such a
; folder is created with an access list of its own, not inherited, that grants
; only the user, SYSTEM and the administrators; an existing folder gets the
; same list, and only when it belongs to the user (whoever owns a folder may
; always change its access list).

!macro USER_SID_FUNCTION un
; $0 ← the SID of the account running the installer, as text ("" if unknown).
Function ${un}UserSid
  Push $1
  Push $2
  Push $3
  Push $4
  StrCpy $0 ""
  System::Call 'advapi32::OpenProcessToken(p -1, i 0x8, *p .r1) i .r2'  ; TOKEN_QUERY
  ${If} $2 <> 0
    System::Call 'advapi32::GetTokenInformation(p r1, i 1, p 0, i 0, *i .r3)'  ; TokenUser: its size
    System::Alloc $3
    Pop $4
    System::Call 'advapi32::GetTokenInformation(p r1, i 1, p r4, i r3, *i .r3) i .r2'
    ${If} $2 <> 0
      System::Call '*$4(p .r3)'  ; TOKEN_USER.User.Sid
      System::Call 'advapi32::ConvertSidToStringSidW(p r3, *p .r2) i .r3'
      ${If} $3 <> 0
        System::Call '*$2(&w256 .r0)'
        System::Call 'kernel32::LocalFree(p r2)'
      ${EndIf}
    ${EndIf}
    System::Free $4
    System::Call 'kernel32::CloseHandle(p r1)'
  ${EndIf}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
FunctionEnd
!macroend
!insertmacro USER_SID_FUNCTION ""
!insertmacro USER_SID_FUNCTION "un."

; Aborts the installation, with a message, unless $INSTDIR is the default
; folder or could be made private to the user.
Function ProtectChosenFolder
  StrCmp $INSTDIR "$LOCALAPPDATA\Programs\${PRODUCT}" done
  Call UserSid
  ${If} $0 == ""
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} cannot tell which account is installing it, so it cannot protect $INSTDIR. Install it in the suggested folder instead." /SD IDOK
    Abort
  ${EndIf}
  ; Full access for SYSTEM, the administrators and the user, inherited by
  ; everything inside; nothing inherited from the parent (P).
  ; Texts go to System::Call in registers: a path may hold parentheses.
  StrCpy $6 "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;$0)"
  StrCpy $7 "$INSTDIR"
  System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w r6, i 1, *p .r1, p 0) i .r2'
  ${If} $2 == 0
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} could not prepare the access list for $INSTDIR. Install it in the suggested folder instead." /SD IDOK
    Abort
  ${EndIf}
  ${IfNot} ${FileExists} "$INSTDIR\*.*"
    ; Created with its list, so nobody else can put anything in it first.
    ${GetParent} "$INSTDIR" $3
    CreateDirectory "$3"
    System::Call '*(i 24, i 0, p r1, i 0, i 0) p .r4'  ; SECURITY_ATTRIBUTES (x64 layout)
    System::Call 'kernel32::CreateDirectoryW(w r7, p r4) i .r2 ?e'
    Pop $3
    System::Free $4
    System::Call 'kernel32::LocalFree(p r1)'
    ${If} $2 == 0
      MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} could not create $INSTDIR (error $3). Choose another folder." /SD IDOK
      Abort
    ${EndIf}
    Goto done
  ${EndIf}
  ; An existing folder: only its owner's list holds.
  System::Call 'advapi32::GetNamedSecurityInfoW(w r7, i 1, i 1, *p .r3, p 0, p 0, p 0, *p .r4) i .r2'  ; SE_FILE_OBJECT, OWNER
  StrCpy $5 ""
  ${If} $2 == 0
    System::Call 'advapi32::ConvertSidToStringSidW(p r3, *p .r6) i .r2'
    ${If} $2 <> 0
      System::Call '*$6(&w256 .r5)'
      System::Call 'kernel32::LocalFree(p r6)'
    ${EndIf}
    System::Call 'kernel32::LocalFree(p r4)'
  ${EndIf}
  ${If} $5 != $0
    System::Call 'kernel32::LocalFree(p r1)'
    MessageBox MB_OK|MB_ICONSTOP "$INSTDIR belongs to another account, which could change ${PRODUCT}'s files after they are installed. Choose a folder of your own or a new one." /SD IDOK
    Abort
  ${EndIf}
  System::Call 'advapi32::GetSecurityDescriptorDacl(p r1, *i .r2, *p .r3, *i .r4) i .r5'
  ; DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION; also
  ; applied to what the folder already holds.
  System::Call 'advapi32::SetNamedSecurityInfoW(w r7, i 1, i 0x80000004, p 0, p 0, p r3, p 0) i .r2'
  System::Call 'kernel32::LocalFree(p r1)'
  ${If} $2 <> 0
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} could not make $INSTDIR private to your account (error $2). Choose another folder." /SD IDOK
    Abort
  ${EndIf}
  done:
FunctionEnd

Function .onInit
  SetShellVarContext current
  !insertmacro WAIT_UNTIL_TESSARO_QUITS ""
FunctionEnd

Function un.onInit
  SetShellVarContext current
  !insertmacro WAIT_UNTIL_TESSARO_QUITS "un."
FunctionEnd

Section "${PRODUCT}" SecProgram
  SectionIn RO
  Call ProtectChosenFolder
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
