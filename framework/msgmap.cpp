// Message maps: finding a handler along the chain of base maps and calling it.
#include "framework.h"

CCmdTarget::~CCmdTarget() = default;

// The root of every chain: its null base map is what ends the outer loop of AfxFindMessageEntry.
const AFX_MSGMAP CCmdTarget::messageMap = {nullptr, &CCmdTarget::_GetMessageEntries};

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const
{
    return &CCmdTarget::messageMap;
}

const AFX_MSGMAP_ENTRY* CCmdTarget::_GetMessageEntries()
{
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, AfxSig_end, {}}};
    return entries;
}

const AFX_MSGMAP_ENTRY* AfxFindMessageEntry(const AFX_MSGMAP* map, UINT message, UINT id)
{
    if (message == 0)
        return nullptr;   // 0 ends every table
    // Starting at the most derived class lets its entry hide a base class's entry for the same
    // message and id.
    for (; map != nullptr; map = map->pBaseMap) {
        for (const AFX_MSGMAP_ENTRY* e = map->pfnGetEntries(); e->nSig != AfxSig_end; ++e) {
            if (e->nMessage == message && e->nID == id)
                return e;
        }
    }
    return nullptr;
}

LRESULT AfxCallHandler(CCmdTarget* target, const AFX_MSGMAP_ENTRY* entry, WPARAM wParam, LPARAM lParam)
{
    // nSig tells which member of the handler union was set; calling through another one would use
    // the wrong function type.
    switch (entry->nSig) {
    case AfxSig_vv:
        (target->*entry->pfn.vv)();
        return 0;
    case AfxSig_vwl:
        (target->*entry->pfn.vwl)(static_cast<UINT>(wParam), lParam);
        return 0;
    case AfxSig_hv:
        return reinterpret_cast<LRESULT>((target->*entry->pfn.hv)());
    default:
        return 0;
    }
}

BOOL CCmdTarget::OnCmdMsg(UINT id)
{
    // GetMessageMap is virtual, so a call made here in the root still searches from the object's
    // own class upwards.
    const AFX_MSGMAP_ENTRY* e = AfxFindMessageEntry(GetMessageMap(), WM_COMMAND, id);
    if (e == nullptr)
        return FALSE;
    AfxCallHandler(this, e, id, 0);
    return TRUE;
}
