#!/usr/bin/env bash
# Makes a working home for vintor4: folders, vintor4.ini with every key at its default, the
# device list, frames, pictures, named commands and a sample photo. Keeps an existing ini.
# Usage: scripts/make-home.sh HOME [BUILD]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
home=${1:?home folder}
build=${2:-$root/build}
mkdir -p "$home"/{LogFiles,TempFiles,Cache/nocache,Frame,Command/Images,samples,Saved}
cp -n "$root"/samples/mdevice.xml "$home"/ 2>/dev/null || true
[ -d "$root/samples/frames" ] && cp -rn "$root"/samples/frames/. "$home"/Frame/ || true
[ -d "$root/samples/images" ] && cp -rn "$root"/samples/images/. "$home"/Command/Images/ || true
cp -n "$root"/samples/commands/*.vtcmd "$home"/Command/ 2>/dev/null || true
if [ ! -f "$home/vintor4.ini" ]; then
  cat > "$home/vintor4.ini" <<'INI'
; vintor4 settings; re-read when this file changes (Port, CachePath, CacheSubFolders,
; WorkThreadCount, AcceptThreadCount and CpuMask at the next start).
[Server]
Port=19985
AccessPermit=127.0.0.1;
RequestLogging=true
UseCache=true
KeepLogDay=30
CachePath=
CacheSubFolders=8
MaxCacheSize=64
CpuMask=-1
WorkThreadCount=0
AcceptThreadCount=2
RecyclePageSnap=100
; Web page capture: the Chromium program (empty: chromium on PATH), the account it runs under
; when the service runs as root (never root itself) and its proxy (empty: none, e.g.
; http://proxy.example:3128).
PageSnapBrowser=
PageSnapUser=nobody
PageSnapProxy=
AgentLogging=false
; Code page of 8-bit request text (text without utf8, version 401 requests naming page 0) and
; of named command files without a BOM: 0 takes the locale's charset (UTF-8 under the C
; locale); a number such as 949 or 1252 names one, for a unit that runs under the C locale.
AnsiCodePage=0

[ImageProcessing]
ImageDefaultTarget=jpg
ImageJpegQuality=90
MaxResizeWidth=2048
MaxResizeHeight=2048
AvailableCommands=*
PersistMetadata=false
MaxSourcePixels=100000000
; WebP and AVIF. Results of .webp/.avif sources keep their format unless ImageDefaultTarget is
; named here (then it, or ImageWebpTarget/ImageAvifTarget, wins). Default qualities on the
; ImageJpegQuality scale; AvifSpeed 0 (slowest) .. 10; larger AVIF results answer 202.
ImageWebpQuality=80
ImageAvifQuality=60
AvifSpeed=8
AvifThreads=1
MaxAvifPixels=16777216
; Turn sources upright by their EXIF orientation (or per request: autorotate=true), and convert
; them to sRGB by their embedded colour profiles.
AutoRotate=false
ConvertIccProfiles=false
; Quarter turns and flips into JPEG without a quality: done losslessly in the DCT domain.
LosslessJpegTurns=false
; Web front ends (mod_vintor4, vt4http): ask for AVIF or WebP when the browser's Accept header
; names it and the URL names no format; such answers carry "Vary: Accept".
ImageTargetByAccept=0
; Web front ends: seconds a front end may answer a repeated request from its memo of the
; service's answers without asking it (0: ask every time). Memo answers skip the request log,
; the counters and per-request checks; named command and device list edits show after that
; time. ResultMemoEntries bounds the memo (about 3 KB an entry at most).
ResultMemoSeconds=0
ResultMemoEntries=4096
; Working bound of one request: pixels its commands may hold in bitmaps at once (default twice
; MaxSourcePixels) and seconds of processing (0: no limit).
MaxRequestPixels=200000000
MaxRequestSeconds=30
; Pixels that concurrent requests may hold at once, each counted as twice its decoded source
; (0: no bound), and the seconds a request queues for room before it is refused with 204.
MaxPixelsInFlight=400000000
PixelsInFlightWait=10
; Folders where cmd=encode&path=... may save on this machine, separated by ';' (relative ones
; from the program folder); empty: no saves on this machine.
SaveFolders=Saved

[DefaultCommand]
; Command0=/gallery/thumbs/;cmd=thumb&w=160&h=120

[Impersonation]
; Impersonate0=/srv/private/;account;password

[ThumbnailRule]
Rule0=phone;320:160:120;344:172:129;360:180:135;384:192:144;390:195:146;393:196:147;412:206:155;448:224:168;450:225:169
Rule1=tablet;800:400:300;820:410:308
INI
fi
# Results are for the service and the web server only: the cache closed to other accounts, and
# www-data (Apache) named in its ACL, inherited by every result made there.
chmod 750 "$home/Cache" "$home/Cache/nocache"
if id www-data >/dev/null 2>&1 && [ -x "$build/tools/sitegrant" ]; then
  "$build/tools/sitegrant" -file "$home/Cache" -account www-data
fi
# Once `vintor4 -install` has made the service account, the folders the service writes are its.
if id vintor4 >/dev/null 2>&1 && [ "$(id -u)" -eq 0 ]; then
  chown -R vintor4:vintor4 "$home"/{LogFiles,TempFiles,Cache,Saved}
fi
# The capture program is started from the program folder, which the home stands in for.
if [ -x "$build/tools/pagesnap" ]; then
  ln -sfn "$build/tools/pagesnap" "$home/pagesnap"
fi
if [ -x "$build/tools/mksample" ] && [ ! -f "$home/samples/sample.jpg" ]; then
  "$build/tools/mksample" "$home/samples/sample.jpg" 1600 1200
fi
echo "$home"
