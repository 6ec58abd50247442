/*
 * Decides for the shell whether an item gets this library's badge, by looking up a hash of its
 * path in the service's database. GetOverlayInfo opens that database, and tries again on a later
 * call if it could not; IsMemberOf just uses what is open and gives no badge before that. One
 * build variant badges rows with state 2. The other badges state 1, refuses state 2 and otherwise
 * asks whether the path lies below the sync folder, whose hash is read once at opening. Reference
 * counting sits in inner_, while the public IUnknown methods go through outer_.
 */
#include "CMyOverlayIcon.h"

#include "OverlayVariant.h"
#include "database.h"
#include "pathhash.h"
#include "wide.h"

using namespace overlay;

namespace {

// Begins with a backslash, so the folder it is appended to should end without one.
const WCHAR kDatabaseTail[] = TEXT("\\settings\\database");

// The library's own full path ("" when it cannot be had).
void ModulePath(LPWSTR buffer, DWORD capacity)
{
    DWORD n = GetModuleFileNameW(moduleInstance, buffer, capacity);
    if (n == 0 && capacity > 0) buffer[0] = 0;
}

}  // namespace

// The object starts with one reference, owned by its creator, who drops it through Inner(). An
// outer object is not AddRef'd, because it owns this one and a counted pointer back would keep
// both alive.
CMyOverlayIcon::CMyOverlayIcon(IUnknown* outer) : inner_(this), outer_(outer ? outer : &inner_)
{
    ModuleAddRef();
}

// Reached through the inner Release. The database goes before the folder string it was constructed
// with, and ModuleRelease comes last because the library may be unloaded once its count is zero.
CMyOverlayIcon::~CMyOverlayIcon()
{
    if (database_) {
        database_->CloseForReading();
        delete database_;
    }
    delete[] databaseFolder_;
    delete[] syncFolderPath_;
    ModuleRelease();
}

// The object's own unknown: the interfaces are answered here, counted here.
STDMETHODIMP CMyOverlayIcon::NonDelegating::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv) return E_POINTER;
    // IUnknown must yield this inner object, not the delegating methods, or an aggregating owner
    // would be handed its own unknown.
    if (IsEqualIID(riid, IID_IUnknown)) *ppv = static_cast<IUnknown*>(this);
    else if (IsEqualIID(riid, kInterface) || IsEqualIID(riid, IID_IDispatch))
        *ppv = static_cast<IMyOverlayIcon*>(self);
    else if (IsEqualIID(riid, IID_IShellIconOverlayIdentifier))
        *ppv = static_cast<IShellIconOverlayIdentifier*>(self);
    else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The call goes through the pointer being returned: the inner unknown raises refs_, the other
    // interfaces raise the controlling object's count.
    static_cast<IUnknown*>(*ppv)->AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) CMyOverlayIcon::NonDelegating::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&self->refs_)); }

STDMETHODIMP_(ULONG) CMyOverlayIcon::NonDelegating::Release()
{
    // The count is kept in a local because self may be gone by the return.
    LONG left = InterlockedDecrement(&self->refs_);
    if (left == 0) delete self;
    return static_cast<ULONG>(left);
}

STDMETHODIMP CMyOverlayIcon::QueryInterface(REFIID riid, void** ppv) { return outer_->QueryInterface(riid, ppv); }
STDMETHODIMP_(ULONG) CMyOverlayIcon::AddRef() { return outer_->AddRef(); }
STDMETHODIMP_(ULONG) CMyOverlayIcon::Release() { return outer_->Release(); }

STDMETHODIMP CMyOverlayIcon::GetTypeInfoCount(UINT* pctinfo)
{
    if (!pctinfo) return E_POINTER;
    *pctinfo = 0;
    return S_OK;
}

STDMETHODIMP CMyOverlayIcon::GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo)
{
    if (ppTInfo) *ppTInfo = nullptr;
    return DISP_E_BADINDEX;
}

STDMETHODIMP CMyOverlayIcon::GetIDsOfNames(REFIID, LPOLESTR*, UINT cNames, LCID, DISPID* rgDispId)
{
    for (UINT i = 0; rgDispId && i < cNames; ++i) rgDispId[i] = -1;  // DISPID_UNKNOWN
    return DISP_E_UNKNOWNNAME;
}

STDMETHODIMP CMyOverlayIcon::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*)
{
    return DISP_E_MEMBERNOTFOUND;
}

STDMETHODIMP CMyOverlayIcon::IsMemberOf(LPCWSTR pwszPath, DWORD)
{
    if (!pwszPath) return S_FALSE;
    // The shell's text stays as it is: the folded units are hashed as they go.
    ULONGLONG hash = 0;
    // The running hash is compared after each unit, so a match means a leading part of the path
    // equals the sync folder. That folder ends in a backslash: "C:\sync\" matches "C:\sync\a.txt"
    // after 8 units, while "C:\sync2\a.txt" has a different unit there. PathHash must follow the
    // same recurrence.
    bool inside = false;
    for (LPCWSTR p = pwszPath; *p; ++p) {
        hash = hash * PathHashMultiplier + FoldAscii(*p);
        if (!kCheckVariant && syncFolderHash_ != 0 && hash == syncFolderHash_) inside = true;
    }
    const HRESULT byFolder = inside ? S_OK : S_FALSE;
    if (!database_) return kCheckVariant ? S_FALSE : byFolder;

    // The hash is bound as a signed 64-bit integer with the same bits, so one with its top bit set
    // is looked up as a negative number.
    int count = 0;
    ResultRows* rows;
    if (kCheckVariant)
        rows = database_->QueryBound(TEXT("select \"state\" from filter where state=2 and hash=?"), &count, TEXT("l"),
                                     static_cast<LONGLONG>(hash));
    else
        rows = database_->QueryBound(TEXT("select \"state\" from filter where hash=?"), &count, TEXT("l"),
                                     static_cast<LONGLONG>(hash));
    // A failed query (the service holding a lock, say) counts as no row.
    const bool found = rows && count >= 1 && rows->cellCount >= 1;
    // The state is copied out before the rows are freed. Without a row it is 0, which leaves the
    // decision to the folder test.
    const LONG state = found ? CellInt32(rows, 0) : 0;
    Database::FreeRows(rows);
    if (kCheckVariant) return found ? S_OK : S_FALSE;
    if (found && state == 1) return S_OK;
    if (found && state == 2) return S_FALSE;
    return byFolder;
}

STDMETHODIMP CMyOverlayIcon::GetOverlayInfo(LPWSTR pwszIconFile, int cchMax, int* pIndex, DWORD* pdwFlags)
{
    // The badge is the library's first icon group.
    if (pwszIconFile && cchMax > 0) ModulePath(pwszIconFile, static_cast<DWORD>(cchMax));
    if (pIndex) *pIndex = 0;
    if (pdwFlags) *pdwFlags = ISIOI_ICONFILE | ISIOI_ICONINDEX;
    // A failed opening does not change the result: the icon is still reported, and database_ stays
    // null for the next attempt.
    if (!database_) OpenDatabase();
    return S_OK;
}

STDMETHODIMP CMyOverlayIcon::GetPriority(int* pIPriority)
{
    if (pIPriority) *pIPriority = 0;
    return S_OK;
}

void CMyOverlayIcon::FindDatabaseFolder()
{
    HKEY key = nullptr;
    // The service's own key and access; a user who may not change it falls
    // back to the library's folder below.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("Software\\TWZaveduVoreva"), 0,
                      KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_32KEY, &key) == ERROR_SUCCESS) {
        DWORD type = 0, size = 0;
        if (RegQueryValueExW(key, TEXT("install"), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
            // The spare 200 bytes allow for a value that grows between the two queries. The buffer
            // has one more WCHAR beyond capacity for the terminator.
            DWORD capacity = size + 200;
            BYTE* buffer = new BYTE[capacity + sizeof(WCHAR)]();
            DWORD got = capacity;
            if (RegQueryValueExW(key, TEXT("install"), nullptr, &type, buffer, &got) == ERROR_SUCCESS) {
                // Whatever was stored, the text ends within the buffer.
                LPWSTR install = reinterpret_cast<LPWSTR>(buffer);
                // got is in bytes, so it is halved into an index: "C:\app" stored with its NUL is
                // 14 bytes and the extra terminator lands at index 7.
                install[(got < capacity ? got : capacity) / sizeof(WCHAR)] = 0;
                databaseFolder_ = WConcat(install, kDatabaseTail);
            }
            delete[] buffer;
        }
        RegCloseKey(key);
    }
    if (databaseFolder_) return;
    WCHAR own[MAX_PATH + 1];
    ModulePath(own, MAX_PATH);
    LPWSTR slash = nullptr;
    for (LPWSTR p = own; *p; ++p)
        if (*p == TEXT('\\')) slash = p;
    // Cuts the file name and its backslash: "C:\app\x.dll" becomes "C:\app", then
    // "C:\app\settings\database".
    if (slash) *slash = 0;
    databaseFolder_ = WConcat(own, kDatabaseTail);
}

void CMyOverlayIcon::OpenDatabase()
{
    if (!databaseFolder_) FindDatabaseFolder();
    Database* db = new Database(databaseFolder_, TEXT("tasks.sqlite"));
    // Reading only: the file and its compressed copy belong to the service,
    // which may be writing the file right now.
    if (db->OpenForReading() != 0) {
        db->CloseForReading();
        delete db;
        return;
    }
    // Set only after a successful opening, so non-null means ready for queries. ReadSyncFolder
    // uses it, hence the order.
    database_ = db;
    if (!kCheckVariant) ReadSyncFolder();
}

void CMyOverlayIcon::ReadSyncFolder()
{
    int count = 0;
    ResultRows* rows = database_->Query(TEXT("select \"text\" from settings where name=\"ifolder_path\""), &count);
    if (rows && count >= 1 && rows->cellCount >= 1) {
        LPCWSTR text = CellText(rows, 0);
        size_t length = WLen(text);
        // An empty setting names no folder: nothing counts as inside.
        if (length > 0) {
            // The closing backslash keeps sibling folders with a longer name from matching in
            // IsMemberOf. The path is copied because text belongs to rows, and folded before
            // hashing because IsMemberOf hashes folded units.
            syncFolderPath_ = text[length - 1] == TEXT('\\') ? WDup(text) : WConcat(text, TEXT("\\"));
            FoldPath(syncFolderPath_);
            syncFolderHash_ = PathHash(syncFolderPath_);
        }
    }
    Database::FreeRows(rows);
}
